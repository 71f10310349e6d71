#pragma once

// A document's file sent as DocumentChunk messages without copying its
// bytes: the file is mapped once, and each message's data is a slice of the
// mapping, framed by hand with the bytes protobuf writes around that field.
// The messages on the wire are the ones DocumentChunk serialises to.

#include <QString>
#include <cstddef>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <memory>
#include <string>

namespace dv::appserver {

// A file mapped read-only; unmapped when the last slice of it is released.
struct MappedFile {
    const char* data = nullptr;
    size_t size = 0;
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
};

// Maps the open file `fd` of `size` bytes (nothing is mapped for an empty
// one); null with errno set when it cannot be mapped.
std::shared_ptr<const MappedFile> MapFile(int fd, size_t size);

// The bytes [offset, offset + length) of `file`, sharing its mapping.
grpc::Slice FileSlice(const std::shared_ptr<const MappedFile>& file, size_t offset, size_t length);

// One DocumentChunk message: `data`, then `totalSize` when not 0, then
// `sha256` when not empty, byte for byte as DocumentChunk serialises them.
grpc::ByteBuffer ChunkMessage(const grpc::Slice& data, long long totalSize, const std::string& sha256);

} // namespace dv::appserver
