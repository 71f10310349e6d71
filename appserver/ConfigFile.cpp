/*
 * Reads the server's INI file into a ServerConfig and throws std::runtime_error for what it cannot
 * accept. Text fetches a setting and notes its key; Number, Switch and Pattern build on it and add
 * their own checks. ReadConfigFile takes the server settings, then the class bindings, then the
 * database section that each binding names, and last compares the noted keys with those in the
 * file. A new setting must therefore be read through these helpers before that comparison, or a
 * file that holds it is refused.
 */
#include "appserver/ConfigFile.h"

#include "appserver/ClientAddress.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <algorithm>
#include <stdexcept>

namespace dv::appserver {

namespace {

// The keys ReadConfigFile asked for; any other key in the file is unknown.
thread_local QSet<QString>* keysRead = nullptr;

// QSettings splits values at commas; a conninfo or path is one text.
QString Text(const QSettings& s, const QString& key, const QString& fallback = {})
{
    // Noted by its full name, group included, because RefuseUnknownKeys compares it with
    // allKeys(). Inside the group "classes", the key "A" is noted as "classes/A".
    if (keysRead)
        keysRead->insert(s.group().isEmpty() ? key : s.group() + QLatin1Char('/') + key);
    const QVariant v = s.value(key, fallback);
    // A value with unquoted commas arrives as a list and is put together again, so "a,b" comes
    // back as "a, b".
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QStringLiteral(", "));
    return v.toString().trimmed();
}

int Number(const QSettings& s, const QString& key, int fallback, int low, int high)
{
    const QString text = Text(s, key);
    // An empty value counts as absent. The fallback is returned as it is, without a test against
    // the bounds.
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    // The whole text must be a number: "30s" is refused and not read as 30. Both bounds are
    // themselves allowed.
    const int n = text.toInt(&ok);
    if (!ok || n < low || n > high)
        throw std::runtime_error(QStringLiteral("%1 must be a whole number from %2 to %3, not \"%4\"")
                                     .arg(key)
                                     .arg(low)
                                     .arg(high)
                                     .arg(text)
                                     .toStdString());
    return n;
}

bool Switch(const QSettings& s, const QString& key, bool fallback)
{
    // Lower case first, so "On" and "YES" are accepted as well.
    const QString text = Text(s, key).toLower();
    if (text.isEmpty())
        return fallback;
    if (text == QLatin1String("on") || text == QLatin1String("yes") || text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("off") || text == QLatin1String("no") || text == QLatin1String("false"))
        return false;
    throw std::runtime_error(QStringLiteral("%1 must be on or off, not \"%2\"").arg(key, text).toStdString());
}

QString Pattern(const QSettings& s, const QString& key, const QString& fallback)
{
    // The fallback serves only when the key is absent. A key that is there with an empty value
    // yields an empty text, which is refused below.
    const QString text = Text(s, key, fallback);
    const QRegularExpression re(text);
    if (text.isEmpty() || !re.isValid())
        throw std::runtime_error(
            QStringLiteral("%1 is not a regular expression: %2").arg(key, re.errorString()).toStdString());
    return text;
}

// Names the first key of the file that nothing read (a misspelt or
// misplaced setting would otherwise be ignored without a word).
void RefuseUnknownKeys(const QSettings& s, const QSet<QString>& read)
{
    for (const QString& key : s.allKeys()) {
        // The keys under [classes] are class names and not settings, so there is no fixed list to
        // hold them against.
        if (read.contains(key) || key.startsWith(QLatin1String("classes/")))
            continue;
        const QString group = key.section(QLatin1Char('/'), 0, 0);
        if (!key.contains(QLatin1Char('/')))
            throw std::runtime_error(
                QStringLiteral("%1: a setting outside any [section]; settings belong in [server], [db.NAME] or "
                               "[classes]")
                    .arg(key)
                    .toStdString());
        if (group != QLatin1String("server") && !group.startsWith(QLatin1String("db.")))
            throw std::runtime_error(QStringLiteral("[%1] is not a section docserver knows").arg(group).toStdString());
        // Tells two mistakes apart. If no key of [db.old] was read, no class uses that section and
        // the whole section is named. If others of its keys were read, the fault is in this one
        // key, which the last throw names.
        const bool groupRead = std::any_of(read.begin(), read.end(),
                                           [&](const QString& k) { return k.startsWith(group + QLatin1Char('/')); });
        if (!groupRead)
            throw std::runtime_error(
                QStringLiteral("[%1]: no class name in [classes] uses this database").arg(group).toStdString());
        throw std::runtime_error(
            QStringLiteral("%1: unknown setting in [%2]").arg(key.section(QLatin1Char('/'), 1), group).toStdString());
    }
}

} // namespace

ServerConfig ReadConfigFile(const QString& path)
{
    // QSettings treats a missing file as an empty one without an error, so this has to be tested
    // first.
    if (!QFileInfo(path).isReadable())
        throw std::runtime_error("cannot read the configuration file " + path.toStdString());
    QSettings s(path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        throw std::runtime_error("the configuration file " + path.toStdString() + " is not valid INI");
    QSet<QString> read;
    // Points at a local set, so Unset must clear it on every way out, exceptions included; a later
    // call of Text would otherwise write to a dead object.
    keysRead = &read;
    struct Unset {
        ~Unset() { keysRead = nullptr; }
    } unset;
    const QDir base = QFileInfo(path).absoluteDir();
    // Relative paths count from the configuration file's folder, not from the working directory:
    // "tls/a.pem" in /etc/dv/server.ini becomes /etc/dv/tls/a.pem. An empty path stays empty,
    // because it would otherwise turn into the folder itself and hide that the setting is missing.
    auto file = [&](const QString& p) { return p.isEmpty() ? p : QDir::cleanPath(base.absoluteFilePath(p)); };

    ServerConfig c;
    c.listenAddress = Text(s, QStringLiteral("server/listen"), c.listenAddress);
    c.hostName = Text(s, QStringLiteral("server/host_name"));
    c.tlsCertFile = file(Text(s, QStringLiteral("server/tls_cert")));
    c.tlsKeyFile = file(Text(s, QStringLiteral("server/tls_key")));
    // The arguments after the key are the fallback and the lowest and highest value allowed: 30
    // minutes if unset, at most 1440, which is one day.
    c.sessionIdleMinutes = Number(s, QStringLiteral("server/session_idle_minutes"), 30, 1, 24 * 60);
    c.minPasswordLength = Number(s, QStringLiteral("server/min_password_length"), 8, 1, 128);
    // Zero is allowed here, and the upper bound of 604800 seconds is one week.
    c.restoreDelaySeconds = Number(s, QStringLiteral("server/restore_delay_seconds"), 3, 0, 7 * 24 * 3600);
    c.lockAfterFailures = Number(s, QStringLiteral("server/lock_after_failures"), c.lockAfterFailures, 0, 100);
    c.hnPattern = Pattern(s, QStringLiteral("server/hn_pattern"), c.hnPattern);
    c.visitNumberPattern = Pattern(s, QStringLiteral("server/visit_number_pattern"), c.visitNumberPattern);
    c.shutdownGraceSeconds = Number(s, QStringLiteral("server/shutdown_grace_seconds"), 30, 0, 3600);
    c.streamIdleSeconds = Number(s, QStringLiteral("server/stream_idle_seconds"), 60, 1, 3600);
    c.maxStreamsPerConnection = Number(s, QStringLiteral("server/max_streams_per_connection"), 32, 1, 1000);
    c.maxConnectionsPerAddress = Number(s, QStringLiteral("server/max_connections_per_address"), 64, 1, 100000);
    c.maxLogOnsPerAddress = Number(s, QStringLiteral("server/max_logons_per_address"), 16, 1, 10000);
    c.maxFailedLogOnsPerAddress = Number(s, QStringLiteral("server/max_failed_logons_per_address"), 60, 1, 1000000);
    c.maxStreamsPerAccount = Number(s, QStringLiteral("server/max_streams_per_account"), 16, 1, 10000);
    c.diskReserveMb = Number(s, QStringLiteral("server/disk_reserve_mb"), c.diskReserveMb, 0, 1024 * 1024);
    c.trustedProxyAddresses = Text(s, QStringLiteral("server/trusted_proxy_addresses"))
                                  .split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    TrustedProxies checked(c.trustedProxyAddresses); // throws for an entry that is no address
    c.passwordWorkers = Number(s, QStringLiteral("server/password_workers"), 0, 0, 256);
    c.logOnQueueSeconds = Number(s, QStringLiteral("server/logon_queue_seconds"), 10, 1, 600);
    c.dbConnections = Number(s, QStringLiteral("server/db_connections"), c.dbConnections, 1, 1000);
    c.dbWaitSeconds = Number(s, QStringLiteral("server/db_wait_seconds"), c.dbWaitSeconds, 1, 600);
    c.auditBatchRows = Number(s, QStringLiteral("server/audit_batch_rows"), c.auditBatchRows, 1, 100000);
    c.auditWaitSeconds = Number(s, QStringLiteral("server/audit_wait_seconds"), c.auditWaitSeconds, 1, 600);
    c.recognitionThreads = Number(s, QStringLiteral("server/recognition_threads"), c.recognitionThreads, 0, 64);
    // 0 or absent: the default budget.
    if (const int mb = Number(s, QStringLiteral("server/transport_memory_mb"), 0, 0, 1024 * 1024); mb > 0)
        c.transportMemoryMb = mb;

    s.beginGroup(QStringLiteral("classes"));
    // Gives the names without their group; Text puts the group back when it notes them.
    const QStringList names = s.childKeys();
    QMap<QString, QString> bindings;
    for (const QString& name : names)
        bindings.insert(name, Text(s, name));
    // Must come before the databases are read, since an open group would put "classes/" in front
    // of their keys.
    s.endGroup();
    if (bindings.isEmpty())
        throw std::runtime_error("the configuration binds no class names ([classes])");
    for (auto it = bindings.constBegin(); it != bindings.constEnd(); ++it) {
        const QString group = QStringLiteral("db.") + it.value();
        // Tested first, so that a misspelt database name is reported as such and not as a section
        // that lacks its settings.
        if (!s.childGroups().contains(group))
            throw std::runtime_error(QStringLiteral("class %1 names database %2, but there is no [%3]")
                                         .arg(it.key(), it.value(), group)
                                         .toStdString());
        Database db;
        db.group = group;
        db.driver = Text(s, group + QStringLiteral("/driver"), QStringLiteral("QSQLITE"));
        // The names are compared exactly as written, so "qsqlite" is refused.
        if (db.driver != QLatin1String("QSQLITE") && db.driver != QLatin1String("QPSQL"))
            throw std::runtime_error("driver must be QSQLITE or QPSQL in [" + group.toStdString() + "]");
        db.connection = Text(s, group + QStringLiteral("/connection"));
        // For SQLite the connection is a file and follows the rule for relative paths. For
        // PostgreSQL it is a connection text, which must stay as it was written.
        if (db.driver == QLatin1String("QSQLITE"))
            db.connection = file(db.connection);
        db.contentStore = file(Text(s, group + QStringLiteral("/content")));
        db.archiveStore = file(Text(s, group + QStringLiteral("/archive")));
        db.recogniseText = Switch(s, group + QStringLiteral("/text_recognition"), true);
        // These three have no fallback. The test works on the resolved paths because an empty one
        // was left empty.
        if (db.connection.isEmpty() || db.contentStore.isEmpty() || db.archiveStore.isEmpty())
            throw std::runtime_error("[" + group.toStdString() + "] needs connection, content and archive");
        // Classes that name the same database each get a copy of its settings.
        c.classes.insert(it.key(), db);
    }
    // Has to wait until every section in use has been read; any earlier, and valid keys would
    // count as unknown.
    RefuseUnknownKeys(s, read);
    return c;
}

} // namespace dv::appserver
