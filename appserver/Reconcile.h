#pragma once

#include "appserver/ServerMain.h"

#include <QDateTime>
#include <QStringList>

namespace dv::appserver {

// How long a file without a row may be an upload between its rename into
// the store and its row's commit, for a reconciliation beside a running
// server (at start-up nothing is in flight).
inline constexpr int kOrphanGraceSeconds = 3600;

struct ReconcileReport {
    int documents = 0;    // rows looked at
    int missingFiles = 0; // rows whose file is in neither store, now marked
    int quarantined = 0;  // files of no row moved to the quarantine folder
    // On-line visits' documents need files and neither store holds any of
    // them (the store not mounted, a wrong path): nothing was marked or moved.
    bool contentStoreAbsent = false;
    QStringList lines; // one per finding, for the log or a terminal
};

// Matches one database's document rows with its content store: a row whose
// file is in neither the content store nor the archive is marked (hidden
// from lists, audited as "file-missing"); a file in the content store that
// no row names, last changed before `orphansBefore`, is moved to the
// quarantine folder (audited as "file-quarantined"). When not one document
// of the on-line visits finds its file, the content store is taken for
// absent, not the files for lost, and nothing is done; when not one of the
// off-line visits' does, the archive is, and their rows are left as they
// are. Throws SqlError.
ReconcileReport ReconcileStore(const Database& db, const QDateTime& orphansBefore);

} // namespace dv::appserver
