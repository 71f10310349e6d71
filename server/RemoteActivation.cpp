#include "server/RemoteActivation.h"

#include "server/ServerError.h"

namespace dv {

std::shared_ptr<DocumentServer> CreateObject(const QString&, const QString&)
{
    throw ServerError(kErrServerUnavailable, QStringLiteral("not built yet"));
}

} // namespace dv
