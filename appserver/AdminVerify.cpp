// docserver verify: the fixity check of the stored files.

#include "appserver/AdminArgs.h"
#include "appserver/Backup.h"
#include "appserver/Fixity.h"
#include "appserver/Reconcile.h"
#include "appserver/Site.h"

#include <QDate>

namespace dv::appserver {

int VerifyCommand(const Args& a)
{
    FixityOptions o;
    o.hn = a.Value(QStringLiteral("--hn")).trimmed();
    if (a.Has(QStringLiteral("--since"))) {
        const QDate d = QDate::fromString(a.Value(QStringLiteral("--since")), Qt::ISODate);
        if (!d.isValid())
            throw UsageError("--since needs a date YYYY-MM-DD");
        o.since = TimeText(d.startOfDay());
    }
    o.repairFrom = a.Value(QStringLiteral("--repair-from"));
    const ServerConfig config = LoadConfig(a);
    int checked = 0, unrepaired = 0, found = 0, repaired = 0;
    for (const Database& db : DistinctDatabases(config)) {
        const FixityReport r = VerifyDatabase(db, o);
        checked += r.checked;
        found += int(r.findings.size());
        unrepaired += r.Unrepaired();
        repaired += int(r.findings.size()) - r.Unrepaired();
        for (const FixityFinding& f : r.findings)
            Out() << f.kind << '\t' << f.hn << '\t' << f.name << '\t' << f.store
                  << (f.repaired ? QStringLiteral("\trepaired from the backup") : QString()) << Qt::endl;
        // After any repair: rows still without a file are marked, and files
        // of no row old enough not to be an upload in flight are quarantined.
        const ReconcileReport rec = ReconcileStore(db, QDateTime::currentDateTime().addSecs(-kOrphanGraceSeconds));
        for (const QString& line : rec.lines)
            Out() << line << Qt::endl;
        if (rec.contentStoreAbsent)
            unrepaired += 1;
    }
    Out() << "checked " << checked << " files: " << found << (found == 1 ? " finding" : " findings");
    if (!o.repairFrom.isEmpty())
        Out() << ", " << repaired << " repaired";
    Out() << Qt::endl;
    return unrepaired > 0 ? 1 : 0;
}

} // namespace dv::appserver
