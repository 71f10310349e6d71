#pragma once

// The DocumentServer, DocumentSession and UserAccounts objects as calls over
// one gRPC channel to a document application server.

#include "server/DocumentServer.h"

#include <QString>
#include <chrono>
#include <memory>

namespace grpc {
class Channel;
class ClientContext;
class Status;
} // namespace grpc

namespace dv {

// How long one call may take. Transfers get a long overall limit instead.
inline constexpr std::chrono::seconds kCallDeadline{10};
inline constexpr std::chrono::seconds kSearchDeadline{30};
inline constexpr std::chrono::minutes kTransferDeadline{15};
// A transfer whose server sends nothing (or takes nothing of an upload) for
// this long is given up; a chunk is 1 MB, so a link of 20 KB/s still passes.
inline constexpr std::chrono::seconds kTransferStallLimit{60};
// Bytes per upload chunk.
inline constexpr int kUploadChunkBytes = 64 * 1024;

// Turns a failed call's status into the ServerError callers compare.
// `what` names the operation for the description.
[[noreturn]] void ThrowCallError(const grpc::Status& status, const QString& host, const QString& what);

// Sets the deadline and the class and (when not empty) token metadata of one
// call.
void PrepareCall(grpc::ClientContext& context, const QString& className, const QString& token,
                 std::chrono::milliseconds deadline);

// A server object over `channel`, already activated as `className`;
// `findInRecord` is what the activation said of FindInRecord.
std::shared_ptr<DocumentServer> MakeGrpcDocumentServer(std::shared_ptr<grpc::Channel> channel, const QString& className,
                                                       const QString& host, bool findInRecord = false);

} // namespace dv
