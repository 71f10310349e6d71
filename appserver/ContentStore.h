#pragma once

#include <QByteArray>
#include <QString>

namespace dv::appserver {

// A document file name the store accepts: letters, digits, '.', '-', '_',
// no leading dot, at most 100 characters. Anything else could leave the store.
bool IsSafeFileName(const QString& name);

// A fresh store name keeping a cleaned suffix of the workstation's name.
QString NewStoreFileName(const QString& workstationName);

// Makes `dir` and its incoming area; removes partial files a crash left
// (none that an upload in flight holds, in any process).
bool PrepareStore(const QString& dir);

// Whether an upload in flight holds the file at `path` (IncomingFile locks
// its file until it goes, after the document's row is committed).
bool FileInFlight(const QString& path);

// Where files that belong to no document are moved: dir/.quarantine.
QString QuarantineFolder(const QString& dir);

// Bytes an unprivileged writer may still write on the file system of `dir`;
// -1 when it cannot be told.
qint64 FreeBytes(const QString& dir);
// From now on FreeBytes() answers `bytes` for every folder (a test's nearly
// full disk); -1 gives the file systems' own figures back.
void SetFreeBytesForTests(qint64 bytes);

// The steps of storing a file a test can make fail once with an errno.
enum class StoreStep { Write, FileSync, Rename, FolderSync };
void FailNextStoreStep(StoreStep step, int error);

// A file being received into `dir`: written to a temporary name inside the
// store, made durable and renamed into place by Commit(); removed unless
// committed.
class IncomingFile {
public:
    explicit IncomingFile(const QString& dir);
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    bool Ok() const { return fd_ >= 0; }
    bool Write(const char* data, qint64 size);
    qint64 Size() const { return size_; }
    QString Sha256Hex(); // of everything written
    // fsync, rename to dir/finalName, fsync the folder. When the folder's
    // fsync fails the rename is undone (or, failing that, the file is left
    // for the start-up reconciliation).
    bool Commit(const QString& finalName);
    // Removes a committed file again (its row was certainly not stored).
    void Discard();
    // The errno of the last failed step (0 if none) and the file it concerned.
    int Error() const { return error_; }
    QString ErrorPath() const { return errorPath_; }

private:
    QString dir_;
    QString tempPath_;
    QString finalPath_;
    int fd_ = -1;
    qint64 size_ = 0;
    bool committed_ = false;
    int error_ = 0;
    QString errorPath_;
    bool Failed(const QString& path);
    struct Hash;
    Hash* hash_;
};

// Writes `data` to dir/name durably (for set-up and the demo).
bool WriteStoreFile(const QString& dir, const QString& name, const QByteArray& data);

// Copies dir/name to toDir/name durably, then removes the source.
bool MoveStoreFile(const QString& fromDir, const QString& toDir, const QString& name);

bool SyncDirectory(const QString& dir);

} // namespace dv::appserver
