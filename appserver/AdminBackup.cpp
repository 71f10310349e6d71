// docserver backup and restore.

#include "appserver/AdminArgs.h"
#include "appserver/Backup.h"

namespace dv::appserver {

// Ends with 0 once BackupSite returns, even when it left warnings, and with 1 when it throws. A
// missing --to and a configuration that cannot be loaded leave as exceptions instead.
int BackupCommand(const Args& a)
{
    const QString dir = a.Value(QStringLiteral("--to"));
    if (dir.isEmpty())
        throw UsageError("backup needs --to DIR");
    const ServerConfig config = LoadConfig(a);
    BackupSummary s;
    // Only BackupSite is inside the try: the message below speaks of a half-written folder, which
    // does not exist yet while the arguments and the configuration are being read.
    try {
        s = BackupSite(config, dir);
    } catch (const std::exception& e) {
        Err(QStringLiteral("the backup in %1 is incomplete and will not be restored: %2")
                .arg(dir, QString::fromUtf8(e.what())));
        return 1;
    }
    for (const QString& w : s.warnings)
        Err(w);
    Out() << "backed up " << s.databases << (s.databases == 1 ? " database and " : " databases and ") << s.files
          << " files (" << s.bytes << " bytes) to " << dir << Qt::endl;
    return 0;
}

// Unlike the backup command this catches nothing: a failure in RestoreSite goes to the caller with
// its own message.
int RestoreCommand(const Args& a)
{
    const QString dir = a.Value(QStringLiteral("--from"));
    if (dir.isEmpty())
        throw UsageError("restore needs --from DIR");
    const ServerConfig config = LoadConfig(a);
    const RestoreSummary s = RestoreSite(config, dir);
    Out() << "restored " << s.databases << (s.databases == 1 ? " database and " : " databases and ") << s.files
          << " files from " << dir << Qt::endl;
    return 0;
}

} // namespace dv::appserver
