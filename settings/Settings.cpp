/*
 * Turns the text values of the settings store into typed values and back. The typed getters fetch
 * text through GetSetting, and the integer and colour ones then pass it to ReadInteger, which
 * parses it with ToInteger and checks the range; the savers format a value and hand it to
 * SaveSetting. No value is cached here, so each read goes to the store again. The limits for
 * saving and for reading are set separately, so a change to one usually calls for a look at the
 * other.
 */
#include "settings/Settings.h"

#include "components/SettingsStore.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace dv {

namespace {

// These texts are the names under which values are stored, so changing one leaves the values
// already saved under the old name unread. "Image DPI" and "Screen DPI" are written by
// frmIDisplay.cpp with its own literals, which must stay the same as these.
const QString kKeyAutoLogOff = QStringLiteral("Auto Log Off");
const QString kKeyBackColor = QStringLiteral("Back Color");
const QString kKeyForeColor = QStringLiteral("Fore Color");
const QString kKeyImageBackColor = QStringLiteral("Image Back Color");
const QString kKeyUseCustomColor = QStringLiteral("Use Custom Color");
const QString kKeySearchPeriod = QStringLiteral("Search Period");
const QString kKeyListenPort = QStringLiteral("Listen Port");
const QString kKeyLastUser = QStringLiteral("LastUser");
const QString kKeyRemoteHosts = QStringLiteral("Remote Hosts");
const QString kKeyRemoteEncoding = QStringLiteral("Remote Encoding");
const QString kKeyImageDpi = QStringLiteral("Image DPI");
const QString kKeyScreenDpi = QStringLiteral("Screen DPI");
const QString kKeyZoomFactor = QStringLiteral("Zoom Factor");
const QString kKeyRecent1 = QStringLiteral("1");

constexpr int16_t kDefaultAutoLogOff = 5;
// Colours hold red in the lowest byte and blue in the third: 0x808000 is RGB(0, 128, 128) and
// 0xFFFF80 is RGB(128, 255, 255).
constexpr int32_t kDefaultBackColor = 0x808000;
constexpr int32_t kDefaultForeColor = 0xFFFF80;
constexpr int32_t kDefaultImageBackColor = 0xC0FFFF;
constexpr int16_t kDefaultSearchPeriod = 2;
constexpr int16_t kDefaultListenPort = 3131;
constexpr int16_t kDefaultImageDpi = 300;
constexpr int16_t kDefaultScreenDpi = 72;
constexpr float kDefaultZoomFactor = 1.0f;

// The decimal integer in `text` when it fits T; nothing for empty text,
// anything that is not a whole number (spaces included), or a number out
// of T's range.
template <typename T> std::optional<T> ToInteger(const QString& text)
{
    // Parsing goes through long long, so that a number too large for T is still read and then
    // refused by the range check: "40000" parses but does not fit int16_t. from_chars stops at the
    // first character it cannot use, so "12a" leaves next short of end and gives nothing. It also
    // takes no leading space or plus sign.
    const QByteArray digits = text.toLatin1();
    long long value = 0;
    const char* end = digits.constData() + digits.size();
    const auto [next, error] = std::from_chars(digits.constData(), end, value);
    if (digits.isEmpty() || error != std::errc() || next != end || value < std::numeric_limits<T>::min() ||
        value > std::numeric_limits<T>::max())
        return std::nullopt;
    return static_cast<T>(value);
}

// The value of a key that must be a whole number within [low, high].
template <typename T> T ReadInteger(const QString& section, const QString& key, bool trim, T low, T high, T fallback)
{
    // A number outside the range gives the fallback, not the nearest limit: a search period of
    // "60" is read as 2, not 50. Without trim a space around the number is enough to get the
    // fallback.
    const QString text = GetSetting(section, key);
    const std::optional<T> value = ToInteger<T>(trim ? text.trimmed() : text);
    if (!value || *value < low || *value > high)
        return fallback;
    return *value;
}

int32_t ReadColor(const QString& key, int32_t fallback)
{
    // The range is the whole of int32_t, so just text that does not parse gives the fallback. The
    // text is decimal: 0x808000 is stored as "8421376", while a stored "0x808000" would stop at
    // the x and be refused.
    return ReadInteger<int32_t>(kSecWorkstation, key, true, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), fallback);
}

} // namespace

QString GetSetting(const QString& section, const QString& key)
{
    return SettingsStore().Get(kSettingsApp, key, section, 0);
}

void SaveSetting(const QString& section, const QString& key, const QString& value)
{
    SettingsStore().Save(kSettingsApp, key, value, section, 0);
}

int16_t GetAutoLogOff()
{
    // No range check: 0 switches the automatic log-off off.
    return ReadInteger<int16_t>(kSecWorkstation, kKeyAutoLogOff, true, std::numeric_limits<int16_t>::min(),
                                std::numeric_limits<int16_t>::max(), kDefaultAutoLogOff);
}

void SaveAutoLogOff(int16_t minutes)
{
    SaveSetting(kSecWorkstation, kKeyAutoLogOff, QString::number(minutes));
}

int32_t GetBackColor()
{
    return ReadColor(kKeyBackColor, kDefaultBackColor);
}

void SaveBackColor(int32_t color)
{
    SaveSetting(kSecWorkstation, kKeyBackColor, QString::number(color));
}

int32_t GetForeColor()
{
    return ReadColor(kKeyForeColor, kDefaultForeColor);
}

void SaveForeColor(int32_t color)
{
    SaveSetting(kSecWorkstation, kKeyForeColor, QString::number(color));
}

int32_t GetImageBackColor()
{
    return ReadColor(kKeyImageBackColor, kDefaultImageBackColor);
}

void SaveImageBackColor(int32_t color)
{
    SaveSetting(kSecWorkstation, kKeyImageBackColor, QString::number(color));
}

bool GetUseCustomColor()
{
    // Only "0", with or without spaces around it, means off. Empty text and words such as "false"
    // count as on.
    return GetSetting(kSecWorkstation, kKeyUseCustomColor).trimmed() != QLatin1String("0");
}

void SaveUseCustomColor(bool use)
{
    SaveSetting(kSecWorkstation, kKeyUseCustomColor, use ? QStringLiteral("1") : QStringLiteral("0"));
}

int16_t GetSearchPeriod()
{
    return ReadInteger<int16_t>(kSecWorkstation, kKeySearchPeriod, false, 1, 50, kDefaultSearchPeriod);
}

void SaveSearchPeriod(int16_t years)
{
    // Saved only up to 20 although up to 50 is read back.
    const int16_t stored = years < 1 || years > 20 ? kDefaultSearchPeriod : years;
    // A period out of range is replaced by the default rather than cut to the limit: 25 is stored
    // as 2, not 20.
    SaveSetting(kSecWorkstation, kKeySearchPeriod, QString::number(stored));
}

int16_t GetListenPort()
{
    // The upper limit is that of int16_t, 32767, so a stored "40000" gives 3131.
    return ReadInteger<int16_t>(kSecWorkstation, kKeyListenPort, false, 1025, std::numeric_limits<int16_t>::max(),
                                kDefaultListenPort);
}

void SaveListenPort(int16_t port)
{
    // The limit matches GetListenPort: 1024 and below, negative numbers included, are stored as
    // 3131, and 1025 is the first port kept.
    SaveSetting(kSecWorkstation, kKeyListenPort, QString::number(port <= 1024 ? kDefaultListenPort : port));
}

int16_t GetImageDpi()
{
    return ReadInteger<int16_t>(kSecUserScreen, kKeyImageDpi, false, 1, 700, kDefaultImageDpi);
}

int16_t GetScreenDpi()
{
    return ReadInteger<int16_t>(kSecUserScreen, kKeyScreenDpi, false, 1, 200, kDefaultScreenDpi);
}

float GetZoomFactor()
{
    const QByteArray text = GetSetting(kSecUserScreen, kKeyZoomFactor).toLatin1();
    double value = 0;
    const char* end = text.constData() + text.size();
    // from_chars ignores the locale, so the decimal sign is a point and "1,5" is refused at the
    // comma. The fixed format takes no exponent, so "1e1" is refused as well. It does accept "inf"
    // and "nan", which is why isfinite is checked. "10" is still valid, but "10.5" gives 1.0.
    const auto [next, error] = std::from_chars(text.constData(), end, value, std::chars_format::fixed);
    if (text.isEmpty() || error != std::errc() || next != end || !std::isfinite(value) || value <= 0 || value > 10)
        return kDefaultZoomFactor;
    return static_cast<float>(value);
}

void SaveZoomFactor(float factor)
{
    // Fixed notation with two decimals is a form GetZoomFactor can parse; 1.256 is stored as
    // "1.26" and comes back as that.
    SaveSetting(kSecUserScreen, kKeyZoomFactor, QString::number(static_cast<double>(factor), 'f', 2));
}

QString GetLastUser()
{
    return GetSetting(kSecWorkstation, kKeyLastUser);
}

void SaveLastUser(const QString& userName)
{
    const QString trimmed = userName.trimmed();
    // A blank name leaves the last stored user in place.
    if (!trimmed.isEmpty())
        SaveSetting(kSecWorkstation, kKeyLastUser, trimmed);
}

QString GetRecentServer1()
{
    return GetSetting(kSecLastServer, kKeyRecent1);
}

QString GetRemoteHosts()
{
    return GetSetting(kSecWorkstation, kKeyRemoteHosts);
}

RemoteEncoding GetRemoteEncoding()
{
    const QString value = GetSetting(kSecWorkstation, kKeyRemoteEncoding).trimmed();
    if (value.compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0 ||
        value.compare(QLatin1String("UTF8"), Qt::CaseInsensitive) == 0)
        return RemoteEncoding::Utf8;
    // Any text other than the two spellings above, empty text included, means CP874.
    return RemoteEncoding::Cp874;
}

} // namespace dv
