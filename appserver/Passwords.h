#pragma once

#include <QString>

namespace dv::appserver {

// Argon2id hash in libsodium's text form. Throws std::runtime_error when out
// of memory.
QString HashPassword(const QString& password);
bool VerifyPassword(const QString& hash, const QString& password);
// Does the work of one verification, so an unknown account takes as long as
// a wrong password.
void VerifyNothing(const QString& password);

} // namespace dv::appserver
