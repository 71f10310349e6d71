#include "app/SingleInstance.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>
#include <memory>

namespace dv {

namespace {

std::unique_ptr<QLockFile>& HeldLock()
{
    static std::unique_ptr<QLockFile> lock;
    return lock;
}

} // namespace

QString SingleInstanceLockPath()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/docviewer.lock");
}

bool AcquireSingleInstance()
{
    std::unique_ptr<QLockFile>& lock = HeldLock();
    if (lock)
        return true;
    auto candidate = std::make_unique<QLockFile>(SingleInstanceLockPath());
    // A long-running first instance must not look stale by age alone; only a
    // holder that no longer runs gives its lock up.
    candidate->setStaleLockTime(0);
    if (!candidate->tryLock(0))
        return false;
    lock = std::move(candidate);
    return true;
}

} // namespace dv
