#pragma once

// The server's log: one line per event on standard error, in a stable
// key=value form that journald and log shippers take as it is:
//
//   level=info event=serving listen=127.0.0.1:50735 port=50735
//
// Values with spaces, quotes, '=' or control characters are quoted, with
// '"', '\' and control characters escaped, so one event stays one line.
// Callers pass names, counts and reasons, never a password, session token or
// document content.

#include <QString>
#include <initializer_list>
#include <utility>

namespace dv::appserver {

enum class LogLevel { Debug, Info, Warning, Error };

// "debug", "info", "warning" or "error"; false for anything else.
bool ParseLogLevel(const QString& text, LogLevel* level);
void SetLogLevel(LogLevel level);

using LogField = std::pair<const char*, QString>;

void Log(LogLevel level, const char* event, std::initializer_list<LogField> fields = {});

// The line Log writes (without the time and the newline).
QString LogLine(LogLevel level, const char* event, std::initializer_list<LogField> fields);

// Sends Qt's own messages (qWarning and the like) through Log as
// event=message lines, and gRPC's as event=grpc lines.
void InstallLogMessageHandler();

} // namespace dv::appserver
