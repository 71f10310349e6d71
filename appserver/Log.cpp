/*
 * Turns events into single key=value lines and writes them to standard error. Log drops what is
 * below the threshold, has LogLine build the text, adds the time where journald does not, and
 * writes the result under a mutex. Once InstallLogMessageHandler has run, messages from Qt and
 * gRPC take the same path, so the threshold and the quoting apply to them too.
 */
#include "appserver/Log.h"

#include <QDateTime>
#include <atomic>
#include <cstdio>
#include <grpc/support/log.h>
#include <mutex>

namespace dv::appserver {

namespace {

// Atomic because any thread may log while SetLogLevel changes it; Log reads it without taking the
// mutex.
std::atomic<int> threshold{int(LogLevel::Info)};
std::mutex writing;

const char* LevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "debug";
    case LogLevel::Info:
        return "info";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Error:
        return "error";
    }
    return "info";
}

QString Quoted(const QString& value)
{
    // An empty value counts as not plain, so it is written as "" and the key is not left with
    // nothing after its '='.
    bool plain = !value.isEmpty();
    for (const QChar ch : value)
        if (ch.isSpace() || ch == QLatin1Char('"') || ch == QLatin1Char('=') || ch == QLatin1Char('\\') ||
            ch.category() == QChar::Other_Control || ch.category() == QChar::Other_Format)
            plain = false;
    if (plain)
        return value;
    QString out = QStringLiteral("\"");
    for (const QChar ch : value) {
        if (ch == QLatin1Char('"') || ch == QLatin1Char('\\'))
            out += QLatin1Char('\\') + QString(ch);
        else if (ch == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (ch == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (ch == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (ch.category() == QChar::Other_Control || ch.category() == QChar::Other_Format)
            out += QStringLiteral("\\u%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += ch;
    }
    return out + QLatin1Char('"');
}

void QtMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // Warning is the starting value and so covers QtWarningMsg, which has no branch below.
    LogLevel level = LogLevel::Warning;
    if (type == QtDebugMsg)
        level = LogLevel::Debug;
    else if (type == QtInfoMsg)
        level = LogLevel::Info;
    else if (type == QtCriticalMsg || type == QtFatalMsg)
        level = LogLevel::Error;
    QString t = text;
    // WarnLine puts this prefix, 11 characters long, before its text; it is cut off so that it
    // does not reappear inside the text field.
    if (t.startsWith(QLatin1String("docserver: ")))
        t = t.mid(11);
    Log(level, "message", {{"text", t}});
}

// gRPC's own lines (refused handshakes and the like) in the same form.
void GrpcMessage(gpr_log_func_args* args)
{
    LogLevel level = LogLevel::Error;
    if (args->severity == GPR_LOG_SEVERITY_DEBUG)
        level = LogLevel::Debug;
    else if (args->severity == GPR_LOG_SEVERITY_INFO)
        level = LogLevel::Info;
    Log(level, "grpc", {{"text", QString::fromUtf8(args->message)}});
}

} // namespace

bool ParseLogLevel(const QString& text, LogLevel* level)
{
    // Compares with the names LevelName writes, so parsing and output cannot drift apart. The
    // match is case-sensitive, and on failure *level keeps its old value.
    for (const LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error})
        if (text == QLatin1String(LevelName(l))) {
            *level = l;
            return true;
        }
    return false;
}

void SetLogLevel(LogLevel level)
{
    threshold = int(level);
}

QString LogLine(LogLevel level, const char* event, std::initializer_list<LogField> fields)
{
    QString line = QStringLiteral("level=%1 event=%2").arg(QLatin1String(LevelName(level)), QLatin1String(event));
    for (const auto& [key, value] : fields)
        line += QLatin1Char(' ') + QLatin1String(key) + QLatin1Char('=') + Quoted(value);
    return line;
}

void Log(LogLevel level, const char* event, std::initializer_list<LogField> fields)
{
    // Checked before the line is built, so a suppressed event costs no formatting here.
    if (int(level) < threshold)
        return;
    QString line = LogLine(level, event, fields);
    // journald stamps each line itself; elsewhere the line carries the time.
    static const bool journal = !qEnvironmentVariableIsEmpty("JOURNAL_STREAM");
    if (!journal)
        line.prepend(QStringLiteral("time=%1 ")
                         .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))));
    // The newline is part of the same buffer, and the whole buffer is written under the lock, so
    // lines from different threads do not mix.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(writing);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void InstallLogMessageHandler()
{
    qInstallMessageHandler(QtMessage);
    gpr_set_log_function(GrpcMessage);
}

} // namespace dv::appserver
