/*
 * Defines the shared document list, current-document record and archive-request record.
 */
#include "documents/DocumentList.h"

namespace dv {

DocumentList Documents;
CurrentDocument CurrentDoc;
OfflineRequests Offline;

} // namespace dv
