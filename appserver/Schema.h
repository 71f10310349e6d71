#pragma once

// The database layout as numbered, forward-only steps. A database records
// the number of the last step it took (meta.schema); EnsureSchema (Sql.h)
// takes the missing steps in order, each in its own transaction, and refuses
// a database whose number is above this program's.

#include "appserver/ServerMain.h"

#include <QString>

namespace dv::appserver {

// The schema version this program makes and reads.
int CurrentSchemaVersion();

// What step `version` does (for init's report); empty for an unknown one.
QString SchemaStepDescription(int version);

// The version recorded in `db`: 0 for a database without the schema yet.
// Throws SqlError when the database cannot be read.
int SchemaVersion(const Database& db);

} // namespace dv::appserver
