#pragma once

// A PostgreSQL cluster of a test's own, made with the distribution's initdb
// and pg_ctl in the test's home, for tests that stop and restart the
// database under a server (the suite's shared cluster cannot be).
//
//   PostgresCluster pg;
//   if (!pg.Available())
//       QSKIP(qPrintable(pg.Said()));
//   QVERIFY2(pg.Start(), qPrintable(pg.Said()));
//   ... pg.Connection() ...                  // a libpq conninfo
//   QVERIFY2(pg.Run({"restart", "-m", "fast"}), qPrintable(pg.Said()));
//
// It listens on a Unix socket in its own folder and on no TCP port at all,
// so there is no port to find free first (which would race with whoever
// binds it next). As root (the CI's containers) it runs as the user
// postgres, since PostgreSQL refuses to run as root.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVersionNumber>
#include <memory>
#include <unistd.h>

namespace dv::test {

class PostgresCluster {
public:
    PostgresCluster()
    {
        // The newest installed version's programs, as scripts/pg-test-cluster takes them.
        QVersionNumber newest;
        for (const QFileInfo& v : QDir(QStringLiteral("/usr/lib/postgresql")).entryInfoList(QDir::Dirs)) {
            const QVersionNumber n = QVersionNumber::fromString(v.fileName());
            if (!n.isNull() && n > newest && QFileInfo::exists(v.filePath() + QStringLiteral("/bin/pg_ctl"))) {
                newest = n;
                bin_ = v.filePath() + QStringLiteral("/bin");
            }
        }
        if (bin_.isEmpty() && !QStandardPaths::findExecutable(QStringLiteral("pg_ctl")).isEmpty())
            bin_ = QFileInfo(QStandardPaths::findExecutable(QStringLiteral("pg_ctl"))).absolutePath();
        if (bin_.isEmpty() || !QFileInfo::exists(bin_ + QStringLiteral("/initdb")))
            said_ = QStringLiteral("PostgreSQL's initdb and pg_ctl are not installed (postgresql; scripts/setup "
                                   "installs it)");
        else if (geteuid() == 0 && QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty())
            said_ = QStringLiteral("running as root without runuser: PostgreSQL cannot be started as another user");
    }
    ~PostgresCluster()
    {
        if (started_)
            Run({QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("immediate")});
        if (!dir_.isEmpty())
            QDir(dir_).removeRecursively();
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Can a cluster be made here? Said() tells why not.
    bool Available() const { return !bin_.isEmpty() && said_.isEmpty(); }

    // Makes the cluster in ~/pg and starts it; false when it could not
    // (Said() tells why).
    bool Start()
    {
        if (!Available())
            return false;
        dir_ = QDir::home().filePath(QStringLiteral("pg"));
        if (!QDir().mkpath(dir_))
            return Fail(QStringLiteral("cannot make ") + dir_);
        // A Unix socket's path is short (about 107 bytes): a long home puts
        // the socket in a short folder of its own.
        socketDir_ = dir_;
        if (dir_.size() > 80) {
            shortDir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/dvpg-XXXXXX"));
            socketDir_ = shortDir_->path();
        }
        if (geteuid() == 0) {
            // The user postgres must reach its folders through the home.
            for (const QString& d : {QDir::homePath(), dir_, socketDir_})
                QFile::setPermissions(d, QFile::permissions(d) | QFile::ExeOther);
            if (!Exec(QStringLiteral("chown"), {QStringLiteral("postgres:"), dir_, socketDir_}, false))
                return Fail(QStringLiteral("cannot give the folder to the user postgres: ") + said_);
        }
        if (!Exec(bin_ + QStringLiteral("/initdb"),
                  {QStringLiteral("-D"), DataDir(), QStringLiteral("-U"), QStringLiteral("dvtest"),
                   QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                   QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync")}))
            return false;
        // In its configuration, so that every start has them.
        QFile conf(QDir(DataDir()).filePath(QStringLiteral("postgresql.conf")));
        if (!conf.open(QIODevice::Append))
            return Fail(QStringLiteral("cannot write ") + conf.fileName());
        conf.write(QStringLiteral("listen_addresses = ''\nunix_socket_directories = '%1'\nfsync = off\n")
                       .arg(socketDir_)
                       .toUtf8());
        conf.close();
        started_ = Run({QStringLiteral("start")});
        return started_;
    }

    // Runs pg_ctl on the cluster with `args` ("restart -m fast", "stop -m
    // immediate", "start"), waiting until it has done it.
    bool Run(const QStringList& args)
    {
        QStringList all = {QStringLiteral("-D"), DataDir(),
                           QStringLiteral("-l"), QDir(dir_).filePath(QStringLiteral("server.log")),
                           QStringLiteral("-w"), QStringLiteral("-t"),
                           QStringLiteral("60")};
        all << args;
        return Exec(bin_ + QStringLiteral("/pg_ctl"), all);
    }

    // The conninfo of its database "postgres" for the user dvtest.
    QString Connection() const { return QStringLiteral("host=%1 user=dvtest dbname=postgres").arg(socketDir_); }
    // Where its socket is (also while it is stopped).
    QString SocketPath() const { return QDir(socketDir_).filePath(QStringLiteral(".s.PGSQL.5432")); }
    QString Said() const { return said_; }

private:
    QString DataDir() const { return QDir(dir_).filePath(QStringLiteral("data")); }
    bool Fail(const QString& why)
    {
        said_ = why;
        return false;
    }
    // Runs a program (as the user postgres when root); its output goes to Said().
    bool Exec(const QString& program, const QStringList& args, bool asPostgres = true)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        if (asPostgres && geteuid() == 0)
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} +
                        args);
        else
            p.start(program, args);
        const bool finished = p.waitForFinished(120000);
        said_ = QString::fromUtf8(p.readAll());
        if (!finished) {
            p.kill();
            p.waitForFinished(5000);
        }
        if (!finished || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return Fail(QStringLiteral("%1 %2 failed: %3").arg(program, args.join(QLatin1Char(' ')), said_));
        return true;
    }

    QString bin_;
    QString dir_;
    QString socketDir_;
    std::unique_ptr<QTemporaryDir> shortDir_;
    QString said_;
    bool started_ = false;
};

} // namespace dv::test
