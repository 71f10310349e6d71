/*
 * Supplies the default FindInRecord, which throws kErrCannotSupport, so a server class without
 * text search need not override it.
 */
#include "server/DocumentServer.h"

#include "server/ServerError.h"

namespace dv {

FindResult DocumentServer::FindInRecord(const QString& hn, const QString& text, int32_t maxHits)
{
    Q_UNUSED(hn);
    Q_UNUSED(text);
    Q_UNUSED(maxHits);
    throw ServerError(kErrCannotSupport, QStringLiteral("This document server cannot find text in the pages."));
}

} // namespace dv
