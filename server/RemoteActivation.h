#pragma once

#include "server/DocumentServer.h"

#include <QString>
#include <memory>

namespace dv {

// Port a host without ":port" is reached on.
inline constexpr int kDefaultServerPort = 50735;

// Creates class `className` on `host` ("name" or "name:port"; empty means the
// workstation itself, served in-process). Throws ServerError with the codes of
// ServerError.h: kErrBadHost, kErrServerUnavailable, kErrClassNotServed, ...
std::shared_ptr<DocumentServer> CreateObject(const QString& className, const QString& host);

} // namespace dv
