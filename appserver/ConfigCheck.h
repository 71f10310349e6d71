#pragma once

#include "appserver/ServerMain.h"

#include <QStringList>

namespace dv::appserver {

// What `docserver check` finds in a configuration: problems stop the server
// from starting or working; notes are worth knowing but need no change.
// Each names the setting it is about.
struct ConfigFindings {
    QStringList problems;
    QStringList notes;
};

// Looks at the listener, the TLS pair, every database (opens it, compares
// its schema version), the stores' folders and the class names. Creates
// nothing: a missing database or store whose folder can be made is a note.
ConfigFindings CheckConfig(const ServerConfig& config);

} // namespace dv::appserver
