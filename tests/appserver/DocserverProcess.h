#pragma once

// Runs the real docserver program (DV_DOCSERVER) for the command-line and
// crash tests.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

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

inline int FreeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Writes a configuration serving every given class from one SQLite database
// under `dir`, listening on 127.0.0.1:port.
inline QString WriteConfig(const QString& dir, int port, const QString& extra = {})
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

// A `docserver serve` process; killed when destroyed.
class ServeProcess {
public:
    explicit ServeProcess(const QString& config) : config_(config) {}
    ~ServeProcess()
    {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(5000);
        }
    }
    // Starts and waits until the port answers.
    bool Start(int port)
    {
        p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p_.start(DocserverPath(), {QStringLiteral("serve"), QStringLiteral("--config"), config_});
        if (!p_.waitForStarted(10000))
            return false;
        for (int i = 0; i < 100; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, quint16(port));
            if (s.waitForConnected(100))
                return true;
            if (p_.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(50);
        }
        return false;
    }
    QProcess& Process() { return p_; }
    void Kill9()
    {
        p_.kill(); // SIGKILL
        p_.waitForFinished(5000);
    }

private:
    QString config_;
    QProcess p_;
};

} // namespace dv::test
