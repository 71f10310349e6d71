#include "appserver/ConfigFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <stdexcept>

namespace dv::appserver {

namespace {

// QSettings splits values at commas; a conninfo or path is one text.
QString Text(const QSettings& s, const QString& key, const QString& fallback = {})
{
    const QVariant v = s.value(key, fallback);
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QStringLiteral(", "));
    return v.toString().trimmed();
}

int Number(const QSettings& s, const QString& key, int fallback, int low, int high)
{
    const QString text = Text(s, key);
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < low || n > high)
        throw std::runtime_error(
            QStringLiteral("%1 must be a whole number from %2 to %3").arg(key).arg(low).arg(high).toStdString());
    return n;
}

QString Pattern(const QSettings& s, const QString& key, const QString& fallback)
{
    const QString text = Text(s, key, fallback);
    const QRegularExpression re(text);
    if (text.isEmpty() || !re.isValid())
        throw std::runtime_error(
            QStringLiteral("%1 is not a regular expression: %2").arg(key, re.errorString()).toStdString());
    return text;
}

} // namespace

ServerConfig ReadConfigFile(const QString& path)
{
    if (!QFileInfo(path).isReadable())
        throw std::runtime_error("cannot read the configuration file " + path.toStdString());
    QSettings s(path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        throw std::runtime_error("the configuration file " + path.toStdString() + " is not valid INI");
    const QDir base = QFileInfo(path).absoluteDir();
    auto file = [&](const QString& p) { return p.isEmpty() ? p : QDir::cleanPath(base.absoluteFilePath(p)); };

    ServerConfig c;
    c.listenAddress = Text(s, QStringLiteral("server/listen"), c.listenAddress);
    c.hostName = Text(s, QStringLiteral("server/host_name"));
    c.tlsCertFile = file(Text(s, QStringLiteral("server/tls_cert")));
    c.tlsKeyFile = file(Text(s, QStringLiteral("server/tls_key")));
    c.sessionIdleMinutes = Number(s, QStringLiteral("server/session_idle_minutes"), 30, 1, 24 * 60);
    c.minPasswordLength = Number(s, QStringLiteral("server/min_password_length"), 8, 1, 128);
    c.restoreDelaySeconds = Number(s, QStringLiteral("server/restore_delay_seconds"), 3, 0, 7 * 24 * 3600);
    c.lockAfterFailures = Number(s, QStringLiteral("server/lock_after_failures"), c.lockAfterFailures, 0, 100);
    c.hnPattern = Pattern(s, QStringLiteral("server/hn_pattern"), c.hnPattern);
    c.visitNumberPattern = Pattern(s, QStringLiteral("server/visit_number_pattern"), c.visitNumberPattern);

    s.beginGroup(QStringLiteral("classes"));
    const QStringList names = s.childKeys();
    QMap<QString, QString> bindings;
    for (const QString& name : names)
        bindings.insert(name, Text(s, name));
    s.endGroup();
    if (bindings.isEmpty())
        throw std::runtime_error("the configuration binds no class names ([classes])");
    for (auto it = bindings.constBegin(); it != bindings.constEnd(); ++it) {
        const QString group = QStringLiteral("db.") + it.value();
        if (!s.childGroups().contains(group))
            throw std::runtime_error(QStringLiteral("class %1 names database %2, but there is no [%3]")
                                         .arg(it.key(), it.value(), group)
                                         .toStdString());
        Database db;
        db.driver = Text(s, group + QStringLiteral("/driver"), QStringLiteral("QSQLITE"));
        if (db.driver != QLatin1String("QSQLITE") && db.driver != QLatin1String("QPSQL"))
            throw std::runtime_error("driver must be QSQLITE or QPSQL in [" + group.toStdString() + "]");
        db.connection = Text(s, group + QStringLiteral("/connection"));
        if (db.driver == QLatin1String("QSQLITE"))
            db.connection = file(db.connection);
        db.contentStore = file(Text(s, group + QStringLiteral("/content")));
        db.archiveStore = file(Text(s, group + QStringLiteral("/archive")));
        if (db.connection.isEmpty() || db.contentStore.isEmpty() || db.archiveStore.isEmpty())
            throw std::runtime_error("[" + group.toStdString() + "] needs connection, content and archive");
        c.classes.insert(it.key(), db);
    }
    return c;
}

} // namespace dv::appserver
