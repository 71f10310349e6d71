#pragma once

// The fixity check: every stored document file read again and its digest
// compared with the one recorded at import; files the database does not
// name are reported too. Changed or missing files can be put back from a
// backup whose copy still has the recorded digest.

#include "appserver/ServerMain.h"

#include <QList>
#include <QString>

namespace dv::appserver {

struct FixityFinding {
    QString kind;  // "missing", "changed" or "orphaned"
    QString store; // the folder the file belongs in (or was found in)
    QString name;
    QString hn; // empty for an orphaned file
    bool repaired = false;
};

struct FixityReport {
    int checked = 0;
    QList<FixityFinding> findings;
    int Unrepaired() const;
};

struct FixityOptions {
    QString hn;         // only this patient's documents
    QString since;      // only documents added from this time on (TimeText)
    QString repairFrom; // a backup folder to put changed and missing files back from
};

// Checks one database's files and records the run in its audit. Orphaned
// files are looked for only when the whole store is checked (no hn, no
// since). Throws SqlError or std::runtime_error (an unreadable backup).
FixityReport VerifyDatabase(const Database& db, const FixityOptions& options);

} // namespace dv::appserver
