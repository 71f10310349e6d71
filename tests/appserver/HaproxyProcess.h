#pragma once

// HAProxy (the distribution's package) in front of several `docserver serve`
// processes for the site tests: HTTP/2 to the gRPC backends, health checks
// through the standard gRPC health service, the client's address forwarded
// (X-Forwarded-For), its state read from the admin socket.
//
//   HaproxyProcess lb({serverA.Port(), serverB.Port()});
//   QVERIFY2(lb.Start(), qPrintable(lb.Said()));
//   QVERIFY(QTest::qWaitFor([&] { return lb.UpCount() == 2; }, 20000));
//   ServerClient client(lb.Host(), kFixtureClass);
//
// HAProxy cannot be told to take a port the system chooses, and probing for
// a free port first races with whoever binds it next. So Start() names a
// random port and lets HAProxy bind it: when HAProxy ends saying the address
// is in use, it starts again on another.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QVector>

namespace dv::test {

// The request of a gRPC health check, Check(service ""), on a connection of
// its own as raw HTTP/2 (HAProxy's HTTP checks cannot send the NUL bytes of
// a gRPC message): the client preface and empty SETTINGS; HEADERS of stream 1
// (POST, http, :path /grpc.health.v1.Health/Check, :authority docserver,
// content-type application/grpc, te trailers; literals without indexing);
// DATA of stream 1 with END_STREAM holding the message frame of an empty
// HealthCheckRequest. A SERVING answer holds the message frame 00 00000002
// 08 01 (status = 1); NOT_SERVING or no answer fails the check.
inline QString HealthCheckLines(bool tls = false)
{
    return QStringLiteral("    option tcp-check\n") +
           (tls ? QStringLiteral("    tcp-check connect ssl alpn h2\n") : QStringLiteral("    tcp-check connect\n")) +
           QStringLiteral("    tcp-check send-binary "
                          "505249202a20485454502f322e300d0a0d0a534d0d0a0d0a000000040000000000 comment preface\n"
                          "    tcp-check send-binary "
                          "00004b0104000000018386041c2f677270632e6865616c74682e76312e4865616c74682f436865636b"
                          "0109646f637365727665720f10106170706c69636174696f6e2f677270630002746508747261696c657273 "
                          "comment headers\n"
                          "    tcp-check send-binary 0000050001000000010000000000 comment request\n"
                          "    tcp-check expect binary 00000000020801 comment serving\n");
}

class HaproxyProcess {
public:
    explicit HaproxyProcess(QVector<int> backendPorts) : ports_(std::move(backendPorts)) {}
    // The address HAProxy connects to the servers from (its checks too),
    // before Start(); by default the system's choice.
    void SetSource(const QString& address) { source_ = address; }
    // TLS on both sides, before Start(): the clients' side with the
    // certificate and key in `frontendPem`, the servers' verified against
    // the authorities in `caFile`, the health checks as well.
    void SetTls(const QString& frontendPem, const QString& caFile)
    {
        frontendPem_ = frontendPem;
        caFile_ = caFile;
    }
    ~HaproxyProcess() { Stop(); }
    HaproxyProcess(const HaproxyProcess&) = delete;
    HaproxyProcess& operator=(const HaproxyProcess&) = delete;

    static QString Program()
    {
        return QStandardPaths::findExecutable(QStringLiteral("haproxy"), {"/usr/sbin", "/usr/bin"});
    }

    // Starts and waits until its admin socket answers; false when it could
    // not (Said() tells why).
    bool Start()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            port_ = 20000 + int(QRandomGenerator::global()->bounded(40000));
            WriteConfig();
            p_.setProcessChannelMode(QProcess::MergedChannels);
            p_.start(Program(), {QStringLiteral("-db"), QStringLiteral("-f"), ConfigPath()});
            if (!p_.waitForStarted(10000))
                return false;
            const bool settled = QTest::qWaitFor(
                [&] { return p_.state() == QProcess::NotRunning || !Query(QStringLiteral("show info")).isEmpty(); },
                20000);
            said_ += QString::fromUtf8(p_.readAll());
            if (settled && p_.state() == QProcess::Running)
                return true;
            if (p_.state() == QProcess::Running)
                Stop();
            else
                p_.waitForFinished(5000);
            if (!said_.contains(QStringLiteral("Address already in use")))
                return false;
        }
        return false;
    }
    void Stop()
    {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished(5000);
        }
    }
    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    QString Said()
    {
        said_ += QString::fromUtf8(p_.readAll());
        return said_;
    }
    // Server name (s1, s2, ...) -> status as HAProxy sees it ("UP", "DOWN", ...).
    QMap<QString, QString> States()
    {
        QMap<QString, QString> out;
        const QStringList lines = QString::fromUtf8(Query(QStringLiteral("show stat"))).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const QStringList f = line.split(QLatin1Char(','));
            if (f.size() > 17 && f[0] == QLatin1String("docservers") && f[1].startsWith(QLatin1Char('s')))
                out.insert(f[1], f[17].section(QLatin1Char(' '), 0, 0));
        }
        return out;
    }
    // Server name -> requests it has been sent so far.
    QMap<QString, int> Requests()
    {
        QMap<QString, int> out;
        const QStringList lines = QString::fromUtf8(Query(QStringLiteral("show stat"))).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const QStringList f = line.split(QLatin1Char(','));
            if (f.size() > 17 && f[0] == QLatin1String("docservers") && f[1].startsWith(QLatin1Char('s')))
                out.insert(f[1], f[7].toInt());
        }
        return out;
    }
    int UpCount()
    {
        const auto states = States();
        return int(std::count(states.begin(), states.end(), QStringLiteral("UP")));
    }
    // Servers that are UP because a health check passed. HAProxy starts a
    // checked server as UP before its first check has run ("INI"), so only
    // these take calls for certain.
    int CheckedUpCount()
    {
        int n = 0;
        const QStringList lines = QString::fromUtf8(Query(QStringLiteral("show stat"))).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const QStringList f = line.split(QLatin1Char(','));
            if (f.size() <= 36 || f[0] != QLatin1String("docservers") || !f[1].startsWith(QLatin1Char('s')))
                continue;
            // check_status, "* " in front while a check runs: L4OK, L6OK, L7OK when the last one passed.
            const QString check = f[36].startsWith(QLatin1String("* ")) ? f[36].mid(2) : f[36];
            if (f[17].section(QLatin1Char(' '), 0, 0) == QLatin1String("UP") && check.startsWith(QLatin1Char('L')) &&
                check.endsWith(QLatin1String("OK")))
                ++n;
        }
        return n;
    }

private:
    QString ConfigPath() const { return dir_.filePath(QStringLiteral("haproxy.cfg")); }
    QString SocketPath() const { return dir_.filePath(QStringLiteral("admin.sock")); }

    void WriteConfig()
    {
        const bool tls = !frontendPem_.isEmpty();
        QString servers;
        for (int i = 0; i < ports_.size(); ++i)
            servers +=
                QStringLiteral("    server s%1 127.0.0.1:%2 proto h2%3 check inter 200ms fall 2 rise 1\n")
                    .arg(i + 1)
                    .arg(ports_[i])
                    .arg(tls ? QStringLiteral(" ssl verify required ca-file %1 alpn h2").arg(caFile_) : QString());
        QFile f(ConfigPath());
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QStringLiteral("global\n"
                               "    stats socket %1 mode 600 level admin\n"
                               "defaults\n"
                               "    mode http\n"
                               "    timeout connect 2s\n"
                               "    timeout client 120s\n"
                               "    timeout server 120s\n"
                               "    timeout check 2s\n"
                               "    retries 3\n"
                               "    option redispatch 1\n"
                               "    retry-on conn-failure\n"
                               "    option forwardfor\n"
                               "frontend docviewer\n"
                               "    bind 127.0.0.1:%2 %6\n"
                               "    default_backend docservers\n"
                               "backend docservers\n"
                               "    balance roundrobin\n"
                               "%3%4%5")
                    .arg(SocketPath())
                    .arg(port_)
                    .arg(source_.isEmpty() ? QString() : QStringLiteral("    source %1\n").arg(source_),
                         HealthCheckLines(tls), servers,
                         tls ? QStringLiteral("ssl crt %1 alpn h2").arg(frontendPem_) : QStringLiteral("proto h2"))
                    .toUtf8());
    }

    QByteArray Query(const QString& command) const
    {
        QLocalSocket s;
        s.connectToServer(SocketPath());
        if (!s.waitForConnected(1000))
            return {};
        s.write(command.toUtf8() + '\n');
        s.waitForBytesWritten(1000);
        QByteArray out;
        while (s.state() == QLocalSocket::ConnectedState && s.waitForReadyRead(2000))
            out += s.readAll();
        out += s.readAll();
        return out;
    }

    QVector<int> ports_;
    // The admin socket's path must stay short (a Unix socket's limit).
    QTemporaryDir dir_{QStringLiteral("/tmp/dvlb-XXXXXX")};
    QProcess p_;
    QString said_;
    QString source_;
    QString frontendPem_, caFile_;
    int port_ = 0;
};

} // namespace dv::test
