#pragma once

// Whole-file digests and durable copies, for backups and the fixity check.

#include <QString>
#include <optional>

namespace dv::appserver {

struct FileDigest {
    qint64 size = 0;
    QString sha256; // lower-case hex
};

// Reads the whole file; nothing when it cannot be read.
std::optional<FileDigest> DigestFile(const QString& path);

// Copies `from` to `to` through a temporary name beside it, synced before
// the rename, and returns the digest of what was copied. Throws
// std::runtime_error naming the file and the system's reason (a full disk).
FileDigest CopyFileDurably(const QString& from, const QString& to);

// Syncs a file's data to disk. Throws std::runtime_error.
void SyncFile(const QString& path);

} // namespace dv::appserver
