/*
 * Reads one piece of an open file into a gRPC slice, then puts hand-written protobuf framing
 * around that slice to give a message ready to send. ReadChunk makes the slice and ChunkMessage
 * takes it with the file's total size and digest. Neither keeps state between calls, so the offset
 * is the caller's to advance.
 */
#include "appserver/DocumentChunks.h"

#include "docviewer/v1/docviewer.pb.h"

#include <cerrno>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpc/slice.h>
#include <unistd.h>

namespace dv::appserver {

namespace v1 = docviewer::v1;
using google::protobuf::internal::WireFormatLite;

ChunkRead ReadChunk(int fd, size_t offset, size_t length, grpc::Slice* out)
{
    *out = grpc::Slice();
    if (length == 0)
        return ChunkRead::Read;
    grpc_slice slice = grpc_slice_malloc(length);
    auto* at = reinterpret_cast<char*>(GRPC_SLICE_START_PTR(slice));
    size_t done = 0;
    while (done < length) {
        // pread takes its own offset and leaves the descriptor's position alone. It may return
        // less than asked, so the loop continues from offset + done.
        const ssize_t n = ::pread(fd, at + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Releasing the slice could change errno, which the caller reads after Failed.
            const int error = errno;
            grpc_slice_unref(slice);
            errno = error;
            return n == 0 ? ChunkRead::Short : ChunkRead::Failed;
        }
        done += size_t(n);
    }
    *out = grpc::Slice(slice, grpc::Slice::STEAL_REF);
    return ChunkRead::Read;
}

grpc::ByteBuffer ChunkMessage(const grpc::Slice& data, long long totalSize, const std::string& sha256)
{
    // Fields in number order, as protobuf writes them; an empty bytes field
    // and a zero are not written at all.
    std::string head;
    if (data.size() > 0) {
        // Two 32-bit varints need at most ten bytes. For 300 bytes of data the length after the
        // tag is AC 02.
        char tag[16];
        char* end = reinterpret_cast<char*>(google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
            WireFormatLite::MakeTag(v1::DocumentChunk::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED),
            reinterpret_cast<uint8_t*>(tag)));
        end = reinterpret_cast<char*>(google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
            uint32_t(data.size()), reinterpret_cast<uint8_t*>(end)));
        head.assign(tag, end);
    }
    // The data field stays unset here, so this serialises only the fields that follow it.
    v1::DocumentChunk rest;
    rest.set_total_size(totalSize);
    rest.set_sha256(sha256);
    const std::string tail = rest.SerializeAsString();
    grpc::Slice parts[3] = {grpc::Slice(head), data, grpc::Slice(tail)};
    size_t n = 0;
    grpc::Slice kept[3];
    for (const grpc::Slice& part : parts)
        if (part.size() > 0)
            kept[n++] = part;
    return grpc::ByteBuffer(kept, n);
}

} // namespace dv::appserver
