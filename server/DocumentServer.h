#pragma once

#include <QDate>
#include <QDateTime>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVector>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace dv {

// Arrays of the server interface hold element 1 at index 0; the server sizes
// them to the count it returns.
using IntArray = QVector<int32_t>;
using TextArray = QStringList;
using DateArray = QVector<QDateTime>;

// The server's DocumentSession sub-object: patient and document operations.
// Every call may throw ServerError.
class DocumentSession {
public:
    virtual ~DocumentSession() = default;

    virtual int16_t SearchPatient(IntArray& onlineFlags, TextArray& serverHosts, TextArray& visitKeys1,
                                  IntArray& visitIds, TextArray& visitKeys2, DateArray& visitDates,
                                  IntArray& visitKinds, TextArray& visitNumbers, QString& patientName, QString& message,
                                  const QString hn, QDate& firstDate, QDate& lastDate, int32_t& numberKind,
                                  QString& vnText, QString& anText, int16_t& limit) = 0;

    virtual bool ReadVisitDocuments(const QString& visitKey1, const QString& visitKey2, const QString& hn,
                                    const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber,
                                    TextArray& imageNames, TextArray& imageFiles, IntArray& imageLevels,
                                    IntArray& imageTypes, IntArray& imageSources, TextArray& objectNames,
                                    TextArray& objectFiles, IntArray& objectLevels, IntArray& objectTypes,
                                    IntArray& objectSources, int16_t& imageCount, int16_t& objectCount,
                                    QString& message) = 0;

    virtual bool DeleteDocument(const QString& hn, const QDateTime& visitDate, int32_t visitId,
                                const QString& visitKey2, const QString& visitKey1, int32_t visitKind,
                                const QString& visitNumber, int32_t docClass, const QString& name,
                                const QString& fileName, QString& message) = 0;

    virtual bool UpdateDocumentKeys(const QString& visitKey1, const QString& visitKey2, const QString& hn,
                                    const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber,
                                    int32_t docClass, const QString& presentComment, const QString& newComment,
                                    int32_t level, int32_t type, int32_t source, QString& message) = 0;

    // What the last SearchPatient of this object said is new since this user
    // last opened each visit (1 new, 0 not; one entry a row), and the file
    // names of the documents its last ReadVisitDocuments said were added
    // since. Empty from a server that keeps no such marks.
    virtual IntArray NewVisitMarks() const { return {}; }
    virtual TextArray NewDocumentFiles() const { return {}; }
};

// The server's UserAccounts sub-object: the caller's own account only.
class UserAccounts {
public:
    virtual ~UserAccounts() = default;

    virtual int32_t FindAccount(const QString& userName, const QString& password) = 0;
    // Writes the stored user name back; the password stays as given, since the
    // server keeps only its hash.
    virtual void ReadAccount(int32_t accountId, QString& userName, QString& password, QString& description,
                             QString& other) = 0;
    virtual bool ChangePassword(int32_t accountId, const QString& userName, const QString& newPassword,
                                const QString& description, QString& message) = 0;
};

// One visit as the components address it.
struct VisitAddress {
    QString visitKey1;
    QString visitKey2;
    QString hn;
    QDateTime visitDate;
    int32_t visitKind = 0;
    QString visitNumber;
};

// A new document for UploadDocument. Empty keys ask the server to find or
// create the visit by HN, kind, number and date.
struct NewDocument {
    VisitAddress visit;
    QString patientName;
    int32_t docClass = 1;
    QString comment;
    int32_t level = 1;
    int32_t type = 3;
    int32_t source = 1;
    QString localPath; // file to send
};

struct UploadResult {
    bool ok = false;
    QString message;
    int32_t visitId = 0;
    QString visitKey1;
    QString visitKey2;
    QString fileName;
};

struct PatientMatch {
    QString hn;
    QString name;
    QDate birthDate; // invalid when the server does not know it (or is older)
    int32_t sex = 0; // 0 not known, 1 male, 2 female
};

// One place a text was found in the pages of a patient's record.
struct TextHit {
    VisitAddress visit;
    int32_t visitId = 0;
    QString documentName; // the document's caption in the document list
    QString fileName;     // its file name on the server
    int32_t page = 1;     // 1-based page within the document's image file
    QString before;       // the page's text before the hit, the hit as it stands, and after it
    QString hit;
    QString after;
    QVector<QRect> boxes; // words the hit covers, in pixels of the page as stored (before any turn)
};

struct FindResult {
    bool ok = false;
    QString message; // why, when not ok
    QVector<TextHit> hits;
    int32_t pagesWaiting = 0; // the patient's pages whose text is not yet recognised
    bool truncated = false;   // there were more hits than asked for
};

// The remote DocumentServer object held in SessionState::Server.
class DocumentServer {
public:
    virtual ~DocumentServer() = default;

    virtual void SetUserName(const QString& userName) = 0;
    virtual void SetPassword(const QString& password) = 0;
    // The credentials this object was last given, so that a replacement
    // object can be handed the same user.
    virtual QString GivenUserName() const { return {}; }
    virtual QString GivenPassword() const { return {}; }
    virtual bool IsLoggedOn() = 0;
    virtual bool CanSearch() = 0;
    virtual bool CanAddDocuments() = 0;
    virtual std::unique_ptr<DocumentSession> GetSession() = 0;
    virtual std::unique_ptr<UserAccounts> GetUserAccounts() = 0;
    virtual void RequestOffline(int32_t visitId) = 0;
    virtual void CancelOfflineRequest(int32_t visitId) = 0;

    // What the outside components need. Progress reports bytes done and the
    // total; returning false from it stops the transfer.
    using Progress = std::function<bool(qint64 done, qint64 total)>;
    // Streams the document's file to `targetPath`; throws ServerError. The
    // caller decides where the file may go.
    virtual void DownloadDocument(const VisitAddress& visit, const QString& fileName, const QString& name,
                                  int32_t docClass, const QString& targetPath, const Progress& progress) = 0;
    // The same download made ready on this thread to run on another: the
    // function holds copies of what the call needs and shares nothing with
    // this object, and the server records it as a read ahead of the user,
    // not as a view. Empty when this server cannot do that.
    using DetachedDownload = std::function<void(const QString& targetPath, const Progress& progress)>;
    virtual DetachedDownload PrepareDownload(const VisitAddress& visit, const QString& fileName, const QString& name,
                                             int32_t docClass)
    {
        Q_UNUSED(visit);
        Q_UNUSED(fileName);
        Q_UNUSED(name);
        Q_UNUSED(docClass);
        return {};
    }
    virtual UploadResult UploadDocument(const NewDocument& document, const Progress& progress) = 0;
    virtual QVector<PatientMatch> FindPatients(const QString& namePart, int32_t maxRows) = 0;
    // Records a print, save, copy or (for a page read ahead) the view of an
    // image in the server's audit.
    virtual void RecordImageUse(const QString& action, const VisitAddress& visit, const QString& documentName,
                                const QString& detail) = 0;
    // Records that the user saw a page read ahead (the "view" of an image).
    // A server that can sends it without waiting for the answer, in order
    // with the reports before it, and logs one that fails; this one records
    // it at once and throws ServerError.
    virtual void ReportImageView(const VisitAddress& visit, const QString& documentName, const QString& detail)
    {
        RecordImageUse(QStringLiteral("view"), visit, documentName, detail);
    }
    // Waits up to `bound` for the reports still on their way; false when
    // one was given up or refused since the last wait.
    virtual bool FlushReports(std::chrono::milliseconds bound)
    {
        Q_UNUSED(bound);
        return true;
    }

    // Whether this server finds text in the pages of a patient's record; an
    // older one does not.
    virtual bool CanFindInRecord() const { return false; }
    // Finds `text` in the pages of patient `hn` that this user may open;
    // maxHits 0 leaves the number to the server. Throws ServerError
    // (kErrCannotSupport from a server that cannot).
    virtual FindResult FindInRecord(const QString& hn, const QString& text, int32_t maxHits);
};

} // namespace dv
