#include "appserver/DocumentChunks.h"

#include "docviewer/v1/docviewer.pb.h"

#include <cerrno>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/mman.h>

namespace dv::appserver {

namespace v1 = docviewer::v1;
using google::protobuf::internal::WireFormatLite;

MappedFile::~MappedFile()
{
    if (data != nullptr)
        ::munmap(const_cast<char*>(data), size);
}

std::shared_ptr<const MappedFile> MapFile(int fd, size_t size)
{
    auto file = std::make_shared<MappedFile>();
    if (size == 0)
        return file;
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED)
        return nullptr;
    // Read front to back once: read ahead far, keep nothing behind.
    ::madvise(at, size, MADV_SEQUENTIAL);
    file->data = static_cast<const char*>(at);
    file->size = size;
    return file;
}

namespace {

void ReleaseMapping(void* holder)
{
    delete static_cast<std::shared_ptr<const MappedFile>*>(holder);
}

} // namespace

grpc::Slice FileSlice(const std::shared_ptr<const MappedFile>& file, size_t offset, size_t length)
{
    if (length == 0)
        return grpc::Slice();
    // The slice holds the mapping until the transport has sent it.
    auto* holder = new std::shared_ptr<const MappedFile>(file);
    return grpc::Slice(const_cast<char*>(file->data + offset), length, &ReleaseMapping, holder);
}

grpc::ByteBuffer ChunkMessage(const grpc::Slice& data, long long totalSize, const std::string& sha256)
{
    // Fields in number order, as protobuf writes them; an empty bytes field
    // and a zero are not written at all.
    std::string head;
    if (data.size() > 0) {
        char tag[16];
        char* end = reinterpret_cast<char*>(google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
            WireFormatLite::MakeTag(v1::DocumentChunk::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED),
            reinterpret_cast<uint8_t*>(tag)));
        end = reinterpret_cast<char*>(google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
            uint32_t(data.size()), reinterpret_cast<uint8_t*>(end)));
        head.assign(tag, end);
    }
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
