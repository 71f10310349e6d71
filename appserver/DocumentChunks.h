#pragma once

// A document's file sent as DocumentChunk messages without copying its
// bytes into messages: each chunk is read from the file straight into a
// slice of its own, and framed by hand with the bytes protobuf writes around
// that field. The messages on the wire are the ones DocumentChunk serialises
// to.

#include <QString>
#include <cstddef>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <string>

namespace dv::appserver {

// How reading a chunk of a file ended.
enum class ChunkRead { Read, Short, Failed };

// Reads `length` bytes at `offset` of the open file `fd` into `out`. Short
// when the file ends sooner (it changed since it was opened); Failed with
// errno set when the file system cannot read it. A read error is an answer,
// not a signal: a file on a shared mount that fails or is cut short while it
// is sent must not bring the server down, as a mapped file would.
ChunkRead ReadChunk(int fd, size_t offset, size_t length, grpc::Slice* out);

// One DocumentChunk message: `data`, then `totalSize` when not 0, then
// `sha256` when not empty, byte for byte as DocumentChunk serialises them.
grpc::ByteBuffer ChunkMessage(const grpc::Slice& data, long long totalSize, const std::string& sha256);

} // namespace dv::appserver
