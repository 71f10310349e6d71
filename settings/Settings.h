#pragma once

#include <QString>
#include <cstdint>

namespace dv {

inline const QString kSettingsApp = QStringLiteral("Tormel");
inline const QString kSecWorkstation = QStringLiteral("Current Workstation");
inline const QString kSecUserScreen = QStringLiteral("User Screen");
inline const QString kSecLastServer = QStringLiteral("Last Server");
inline const QString kSecPrinter = QStringLiteral("Printer");

// Reads and writes one key through a fresh SettingsStore ("Tormel", flag 0).
QString GetSetting(const QString& section, const QString& key);
void SaveSetting(const QString& section, const QString& key, const QString& value);

// Typed readers never fail: anything unusable gives the default. Defaults
// are never written back.
int16_t GetAutoLogOff();
void SaveAutoLogOff(int16_t minutes);
int32_t GetBackColor();
void SaveBackColor(int32_t color);
int32_t GetForeColor();
void SaveForeColor(int32_t color);
int32_t GetImageBackColor();
void SaveImageBackColor(int32_t color);
bool GetUseCustomColor();
void SaveUseCustomColor(bool use);
int16_t GetSearchPeriod();
void SaveSearchPeriod(int16_t years);
int16_t GetListenPort();
void SaveListenPort(int16_t port);
int16_t GetImageDpi();
int16_t GetScreenDpi();
float GetZoomFactor();
void SaveZoomFactor(float factor);
QString GetLastUser();
void SaveLastUser(const QString& userName);
QString GetRecentServer1();

// "Remote Hosts" of "Current Workstation": peers besides loopback that may
// send remote commands, separated by commas.
QString GetRemoteHosts();

// How the bytes of a remote command are read: "Remote Encoding" of "Current
// Workstation", "CP874" (Thai Windows, the default) or "UTF-8".
enum class RemoteEncoding { Cp874, Utf8 };
RemoteEncoding GetRemoteEncoding();

} // namespace dv
