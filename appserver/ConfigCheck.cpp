/*
 * Examines a configuration and gathers what it finds instead of stopping at the first problem.
 * CheckConfig looks at the listener and the TLS pair, compares the bound class names with the
 * known ones, and then goes through the databases, grouped so that one shared by several classes
 * is opened once. The checks all append to the same ConfigFindings, and an exception from reading
 * the certificate or opening a database becomes a problem text there.
 */
#include "appserver/ConfigCheck.h"

#include "appserver/Schema.h"
#include "appserver/Sql.h"
#include "appserver/TlsCertificate.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSqlDatabase>
#include <unistd.h>

namespace dv::appserver {

namespace {

bool Writable(const QString& path)
{
    // Making a file in a folder takes both write and search permission, hence the two flags.
    return ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

// A folder docserver writes: there and writable, or creatable.
void CheckFolder(const QString& setting, const QString& path, ConfigFindings& f)
{
    const QFileInfo info(path);
    if (info.exists()) {
        if (!info.isDir())
            f.problems << QStringLiteral("%1: %2 is not a folder").arg(setting, path);
        else if (!Writable(path))
            f.problems << QStringLiteral("%1: %2 is not writable by this user").arg(setting, path);
        return;
    }
    // Climbs to the nearest folder that exists, since that is where the missing ones would be
    // made. For /srv/a/b with only /srv present, parent goes from /srv/a to /srv, and /srv must be
    // writable. The root ends the climb.
    QString parent = QFileInfo(path).absolutePath();
    while (!QFileInfo::exists(parent) && parent != QLatin1String("/"))
        parent = QFileInfo(parent).absolutePath();
    if (!QFileInfo(parent).isDir() || !Writable(parent))
        f.problems
            << QStringLiteral("%1: %2 does not exist and %3 is not writable by this user").arg(setting, path, parent);
    else
        f.notes << QStringLiteral("%1: %2 does not exist yet; init or serve makes it").arg(setting, path);
}

void CheckListener(const ServerConfig& c, ConfigFindings& f)
{
    if (c.listenAddress.isEmpty())
        return;
    const int colon = c.listenAddress.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    // The last colon is the one before the port, as an IPv6 host has colons too. With no colon, or
    // nothing before it, ok stays false and the address is reported.
    const int port = colon > 0 ? c.listenAddress.mid(colon + 1).toInt(&ok) : -1;
    if (!ok || port < 0 || port > 65535)
        f.problems
            << QStringLiteral("listen: \"%1\" is not HOST:PORT with a port from 0 to 65535").arg(c.listenAddress);
    // Either file alone counts as a wish for TLS here; CheckTls then tries to read the pair.
    const bool tls = !c.tlsCertFile.isEmpty() || !c.tlsKeyFile.isEmpty();
    if (!tls && !IsLoopbackAddress(c.listenAddress))
        f.problems << QStringLiteral("listen: %1 is reachable from the network and needs TLS (tls_cert and tls_key)")
                          .arg(c.listenAddress);
}

void CheckTls(const ServerConfig& c, ConfigFindings& f)
{
    if (c.tlsCertFile.isEmpty() && c.tlsKeyFile.isEmpty())
        return;
    try {
        // The pair itself is not kept; the call is made for the exception it throws.
        ReadTlsPair(c.tlsCertFile, c.tlsKeyFile);
    } catch (const std::exception& e) {
        f.problems << QString::fromUtf8(e.what());
    }
}

void CheckDatabase(const Database& db, const QStringList& classes, ConfigFindings& f)
{
    const QString where = db.group.isEmpty() ? QStringLiteral("database of %1").arg(classes.join(QStringLiteral(", ")))
                                             : QStringLiteral("[%1]").arg(db.group);
    CheckFolder(where + QStringLiteral(" content"), db.contentStore, f);
    CheckFolder(where + QStringLiteral(" archive"), db.archiveStore, f);
    // Nothing below can open the database without its driver, so the check of this database ends
    // here.
    if (!QSqlDatabase::isDriverAvailable(db.driver)) {
        f.problems << QStringLiteral("%1 driver: the Qt SQL driver %2 is not installed").arg(where, db.driver);
        return;
    }
    if (!IsPostgres(db)) {
        const QFileInfo file(db.connection);
        // SQLite creates a missing file when it opens it, so the check must return before
        // SchemaVersion is called. Only the folder is looked at then.
        if (!file.exists()) {
            CheckFolder(where + QStringLiteral(" connection (its folder)"), file.absolutePath(), f);
            f.notes << QStringLiteral("%1 connection: %2 does not exist yet; init or serve creates it")
                           .arg(where, db.connection);
            return;
        }
        if (!file.isFile() || !file.isWritable() || !Writable(file.absolutePath())) {
            f.problems << QStringLiteral("%1 connection: %2 (and its folder, for the journal) must be a writable file")
                              .arg(where, db.connection);
            return;
        }
    }
    try {
        // Opens the database, so a connection that cannot be made ends in the catch below. Both
        // paths close this thread's connection, so that the check does not leave it open.
        const int version = SchemaVersion(db);
        CloseThreadConnection(db);
        const int current = CurrentSchemaVersion();
        // With a current version of 5, a database at 6 is a problem, 5 is passed over in silence,
        // and 0 and 3 give notes. Zero has to be tested before the plain comparison, which it
        // would also satisfy.
        if (version > current)
            f.problems << QStringLiteral("%1: the database has schema version %2, newer than this docserver's %3")
                              .arg(where, QString::number(version), QString::number(current));
        else if (version == 0)
            f.notes << QStringLiteral("%1: the database has no tables yet; init or serve creates them").arg(where);
        else if (version < current)
            f.notes << QStringLiteral("%1: schema version %2; init or serve brings it to %3")
                           .arg(where, QString::number(version), QString::number(current));
    } catch (const std::exception& e) {
        CloseThreadConnection(db);
        f.problems << QStringLiteral("%1 connection: %2").arg(where, QString::fromUtf8(e.what()));
    }
}

} // namespace

ConfigFindings CheckConfig(const ServerConfig& config)
{
    ConfigFindings f;
    CheckListener(config, f);
    CheckTls(config, f);

    const QStringList known = AllClassNames();
    // Starts with every known name and loses each one that is bound; what is left over goes into a
    // note.
    QStringList unbound = known;
    // One check per database, however many class names it serves.
    QMap<QString, QStringList> classesOf;
    QMap<QString, Database> databases;
    for (auto it = config.classes.constBegin(); it != config.classes.constEnd(); ++it) {
        if (!known.contains(it.key()))
            f.problems << QStringLiteral("[classes] %1: no viewer asks for this class name (they are %2)")
                              .arg(it.key(), known.join(QStringLiteral(", ")));
        unbound.removeAll(it.key());
        // Driver and connection together identify a database. Two classes with the same pair share
        // one entry in databases, and classesOf lists both names for the messages.
        const QString key = it->driver + QLatin1Char('|') + it->connection;
        classesOf[key] << it.key();
        databases.insert(key, *it);
    }
    if (config.classes.isEmpty())
        f.problems << QStringLiteral("[classes]: no class name is bound to a database");
    else if (!unbound.isEmpty())
        f.notes << QStringLiteral("[classes]: %1 not bound; viewers asking for them are refused")
                       .arg(unbound.join(QStringLiteral(", ")));
    for (auto it = databases.constBegin(); it != databases.constEnd(); ++it)
        CheckDatabase(*it, classesOf.value(it.key()), f);
    return f;
}

} // namespace dv::appserver
