#pragma once

#include <QStringList>

namespace dv::appserver {

// The docserver command line (arguments without the program name). Returns
// the exit status; messages go to standard output and error.
int RunCommand(const QStringList& args);

} // namespace dv::appserver
