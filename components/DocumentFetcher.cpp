#include "components/DocumentFetcher.h"

#include "components/Clock.h"
#include "server/ServerError.h"

#include "docviewer/v1/Limits.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressDialog>
#include <QTemporaryFile>
#include <memory>
#include <unistd.h>

namespace dv {

namespace {

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// Removes the partial file on every way out unless the fetch succeeded.
class PartialFile {
public:
    explicit PartialFile(QString path) : path_(std::move(path)) {}
    ~PartialFile()
    {
        if (!path_.isEmpty())
            QFile::remove(path_);
    }
    void Release() { path_.clear(); }

private:
    QString path_;
};

} // namespace

bool IsSafeDocumentFileName(const QString& fileName)
{
    // The server serves no other name: any other is not the server's.
    return docviewer::v1::IsDocumentFileName(fileName);
}

bool MakeTempFolder(const QString& folder)
{
    const QString path = QDir(folder).absolutePath();
    if (QFileInfo(path).isDir())
        return true;
    return QDir().mkpath(QFileInfo(path).absolutePath()) &&
           QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool IsOwnFolder(const QString& folder)
{
    const QFileInfo info(QDir(folder).absolutePath());
    return info.isDir() && !info.isSymLink() && info.ownerId() == ::getuid() &&
           !(info.permissions() & (QFile::WriteGroup | QFile::WriteOther));
}

bool DocumentFetcher::FetchDocumentFile(std::shared_ptr<DocumentServer>& server, QString& message,
                                        const QString& tempFolder, const QString& fileName, const QString& visitKey1,
                                        const QString& visitKey2, const QString& hn, const QDateTime& visitDate,
                                        int32_t visitKind, const QString& visitNumber, const QString& name,
                                        int32_t docClass)
{
    message.clear();
    if (!IsSafeDocumentFileName(fileName)) {
        message = QStringLiteral("The document's file name \"%1\" is not valid.").arg(fileName);
        return false;
    }
    if (!server) {
        message = QStringLiteral("Not connected to the application server.");
        return false;
    }
    const QDir folder(tempFolder.isEmpty() ? QDir::tempPath() : tempFolder);
    if (!MakeTempFolder(folder.absolutePath())) {
        message = QStringLiteral("The temporary folder \"%1\" cannot be created.").arg(folder.absolutePath());
        return false;
    }
    // Made again by someone else after it had gone, say.
    if (!IsOwnFolder(folder.absolutePath())) {
        message = QStringLiteral("The temporary folder \"%1\" is open to other users, so no document is fetched "
                                 "there. Start the program again to have a new one.")
                      .arg(folder.absolutePath());
        return false;
    }
    const QString target = folder.absoluteFilePath(fileName);
    // Whatever happens, an older copy must not pass for this fetch's file.
    QFile::remove(target);

    // The partial file is created here, exclusively and owner-only, so the
    // download never writes through a planted link or a readable file.
    QTemporaryFile partial(folder.absoluteFilePath(QStringLiteral(".fetch-XXXXXX")));
    partial.setAutoRemove(false);
    if (!partial.open()) {
        message = QStringLiteral("The temporary file cannot be created in \"%1\": %2")
                      .arg(folder.absolutePath(), partial.errorString());
        return false;
    }
    const QString partialPath = partial.fileName();
    partial.close();
    QFile::setPermissions(partialPath, kOwnerOnly);
    PartialFile cleanup(partialPath);

    VisitAddress visit;
    visit.visitKey1 = visitKey1;
    visit.visitKey2 = visitKey2;
    visit.hn = hn;
    visit.visitDate = visitDate;
    visit.visitKind = visitKind;
    visit.visitNumber = visitNumber;

    // Progress appears only for a slow fetch; events run between chunks so
    // the window keeps painting.
    std::unique_ptr<QProgressDialog> progress;
    const qint64 started = ClockMs();
    qint64 pumped = started;
    bool cancelled = false;
    const auto onProgress = [&](qint64 done, qint64 total) {
        // Events run a few dozen times a second, not after every chunk.
        const qint64 now = ClockMs();
        if (now - pumped < kFetchPumpMs)
            return true;
        pumped = now;
        if (!progress && now - started >= kFetchProgressDelayMs && qobject_cast<QApplication*>(qApp)) {
            progress = std::make_unique<QProgressDialog>(QApplication::activeWindow());
            // The name is the server's: shown as text, never as markup.
            auto* label = new QLabel;
            label->setTextFormat(Qt::PlainText);
            progress->setLabel(label);
            progress->setLabelText(QStringLiteral("Loading \"%1\" ...").arg(name));
            progress->setCancelButtonText(QStringLiteral("Cancel"));
            progress->setRange(0, 1000);
            progress->setWindowTitle(docClass == 1 ? QStringLiteral("Load Image") : QStringLiteral("Load Object"));
            progress->setWindowModality(Qt::ApplicationModal);
            progress->setMinimumDuration(0);
            progress->setAutoClose(false);
            progress->setAutoReset(false);
            progress->show();
        }
        if (progress) {
            progress->setValue(total > 0 ? int(std::min<qint64>(1000, done * 1000 / total)) : 0);
            QCoreApplication::processEvents();
            if (progress->wasCanceled()) {
                cancelled = true;
                return false;
            }
        } else {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        }
        return true;
    };

    try {
        server->DownloadDocument(visit, fileName, name, docClass, partialPath, onProgress);
    } catch (const ServerError&) {
        // A transfer the user stopped is not a server failure.
        if (!cancelled)
            throw;
    }
    progress.reset();

    if (cancelled) {
        message = QStringLiteral("Loading was cancelled.");
        return false;
    }
    if (!QFileInfo(partialPath).isFile()) {
        message = QStringLiteral("The server sent no file for \"%1\".").arg(name);
        return false;
    }
    QFile::remove(target);
    if (!QFile::rename(partialPath, target)) {
        message = QStringLiteral("The file \"%1\" cannot be written to the temporary folder.").arg(fileName);
        return false;
    }
    cleanup.Release();
    QFile::setPermissions(target, kOwnerOnly);
    return true;
}

} // namespace dv
