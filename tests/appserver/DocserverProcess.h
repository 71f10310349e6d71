#pragma once

// Runs the real docserver program (DV_DOCSERVER) for the command-line and
// crash tests.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

namespace dv::test {

struct CommandResult {
    int exitCode = -1;
    QString out;
    QString err;
};

inline QString DocserverPath()
{
    return qEnvironmentVariable("DV_DOCSERVER");
}

inline CommandResult RunDocserver(const QStringList& args, const QByteArray& input = {}, int timeoutMs = 120000)
{
    QProcess p;
    p.start(DocserverPath(), args);
    CommandResult r;
    if (!p.waitForStarted(10000))
        return r;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Writes a configuration serving every given class from one SQLite database
// under `dir`, listening on 127.0.0.1:port (0: a port the system chooses).
inline QString WriteConfig(const QString& dir, int port = 0, const QString& extra = {})
{
    const QString path = QDir(dir).filePath(QStringLiteral("docserver.conf"));
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral("[server]\nlisten = 127.0.0.1:%1\nrestore_delay_seconds = 1\n%2\n"
                           "[db.main]\ndriver = QSQLITE\nconnection = site/docserver.db\ncontent = site/content\n"
                           "archive = site/archive\n\n[classes]\nHalvex.Wystan = main\n")
                .arg(port)
                .arg(extra)
                .toUtf8());
    return path;
}

// The port in the "event=serving ... port=N" line of `docserver serve`; 0
// when it has not said it yet.
inline int ServingPort(const QString& said)
{
    static const QRegularExpression line(QStringLiteral("event=serving .*\\bport=(\\d+)"));
    return line.match(said).captured(1).toInt();
}

// A `docserver serve` process; killed when destroyed. Its error output goes
// to a file beside the configuration, shown when the test failed.
class ServeProcess {
public:
    explicit ServeProcess(const QString& config) : config_(config)
    {
        static int serial = 0;
        log_ = config + QStringLiteral(".serve-%1.log").arg(++serial);
    }
    ~ServeProcess()
    {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(5000);
        }
        if (QTest::currentTestFailed())
            qWarning("docserver serve said:\n%s", qPrintable(Said()));
    }
    // Starts and waits until it says it is serving; false when it ended
    // first. The port it got is Port() (the configured one, or the one the
    // system chose for port 0).
    bool Start()
    {
        p_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        p_.setStandardErrorFile(log_);
        p_.start(DocserverPath(), {QStringLiteral("serve"), QStringLiteral("--config"), config_});
        if (!p_.waitForStarted(10000))
            return false;
        port_ = 0;
        const bool ended = QTest::qWaitFor(
            [&] {
                port_ = ServingPort(Said());
                return port_ > 0 || p_.state() == QProcess::NotRunning;
            },
            60000);
        return ended && port_ > 0 && p_.state() == QProcess::Running;
    }
    int Port() const { return port_; }
    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    // Everything it wrote to its error output so far.
    QString Said() const
    {
        QFile f(log_);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QProcess& Process() { return p_; }
    void Kill9()
    {
        p_.kill(); // SIGKILL
        p_.waitForFinished(5000);
    }

private:
    QString config_;
    QString log_;
    QProcess p_;
    int port_ = 0;
};

} // namespace dv::test
