#pragma once

#include <QString>

namespace dv {

// One running program per user: a lock file in the user's runtime folder,
// held until the process ends (a crashed holder's lock is taken over).
// True when this process holds it (again true on later calls).
bool AcquireSingleInstance();

// The lock file used.
QString SingleInstanceLockPath();

} // namespace dv
