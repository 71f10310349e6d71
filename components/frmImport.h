#pragma once

#include "components/Scanner.h"
#include "server/DocumentServer.h"

#include <QDateTime>
#include <QDialog>
#include <QString>
#include <QVector>
#include <memory>

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTemporaryDir;

namespace dv {

// The visit new documents are filed against.
struct ImportTarget {
    QString hn;
    QString patientName;
    bool hasVisit = false; // a current visit exists
    QString visitKey1;
    QString visitKey2;
    QDateTime visitDate;
    int32_t visitKind = 1; // 1 VN, 2 AN
    QString visitNumber;
};

// One document waiting to be filed.
struct ImportEntry {
    QString path;
    bool scanned = false; // path is our own temporary scan file
    QString comment;
    int32_t level = 1;
    int32_t type = 3;
    int32_t source = 2;
};

// The importers' window: collects files (and, for images, scanned pages),
// their keys and the visit, then files them one by one on the server.
// Controls carry object names so tests can drive it like a person.
class frmImport : public QDialog {
    Q_OBJECT
public:
    // docClass 1 images, 2 objects.
    frmImport(int32_t docClass, std::shared_ptr<DocumentServer> server, const ImportTarget& target,
              QWidget* parent = nullptr);
    ~frmImport() override;

    // Adds one file after checking it; shows why when it is refused.
    bool AddFile(const QString& path);
    // Acquires one page from the chosen scanner into the list.
    bool ScanOnePage();
    // Files every listed document; true when all were filed.
    bool UploadAll();

    // The quick re-search tells the window the keys of the visit now current.
    void SetVisitKey1(const QString& key);
    void SetVisitKey2(const QString& key);
    void SetPatientName(const QString& name);

    const ImportTarget& Target() const { return target_; }
    const QVector<ImportEntry>& Entries() const { return entries_; }
    bool Busy() const { return busy_; }

    // Device options added to every scan (after the mode and resolution).
    ScanOptions ExtraScanOptions;

    // Files the largest accepted file.
    static constexpr qint64 kMaxFileBytes = qint64(256) * 1024 * 1024;

Q_SIGNALS:
    // Filing is about to change the visit's documents.
    void UploadStarting();
    // Documents were filed to the visit that was current, or nothing was
    // filed and the emptied list may be shown again.
    void VisitDocumentsChanged();
    // Documents were filed to a new visit the server found or created.
    void FiledToNewVisit(const QString& hn, const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber);

    // Widgets, public for the importers and tests.
public:
    QRadioButton* optCurrentVisit = nullptr;
    QRadioButton* optNewVisit = nullptr;
    QDateTimeEdit* dtpVisitDate = nullptr;
    QComboBox* cboVisitKind = nullptr;
    QLineEdit* txtVisitNumber = nullptr;
    QListWidget* lstFiles = nullptr;
    QLineEdit* txtAddPath = nullptr;
    QPushButton* cmdAddPath = nullptr;
    QPushButton* cmdBrowse = nullptr;
    QPushButton* cmdRemove = nullptr;
    QComboBox* cboScanner = nullptr;
    QPushButton* cmdFindScanners = nullptr;
    QComboBox* cboScanMode = nullptr;
    QSpinBox* spnResolution = nullptr;
    QPushButton* cmdScan = nullptr;
    QLabel* lblPreview = nullptr;
    QLineEdit* txtComment = nullptr;
    QComboBox* cboLevel = nullptr;
    QComboBox* cboType = nullptr;
    QComboBox* cboSource = nullptr;
    QProgressBar* prgUpload = nullptr;
    QLabel* lblStatus = nullptr;
    QPushButton* cmdUpload = nullptr;
    QPushButton* cmdStop = nullptr;
    QPushButton* cmdClose = nullptr;

public:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    void ShowTarget();
    void RefreshList();
    void ShowSelected();
    void StoreKeys();
    void FindScanners();
    void SetBusy(bool busy);
    void Browse();
    bool CheckFile(const QString& path, QString& why) const;
    ImportEntry DefaultEntry(const QString& path, bool scanned) const;

    // The steps of UploadAll, in order.
    struct UploadRun {
        int filed = 0;
        int total = 0;
        QString failure; // why filing stopped early; empty when it did not
    };
    bool ReadyToUpload();
    bool ChosenVisit(bool newVisit, VisitAddress& visit);
    UploadRun UploadEntries(VisitAddress& visit);
    UploadResult UploadOne(const ImportEntry& entry, const VisitAddress& visit);
    void DropFirstEntry();
    void AnnounceFiled(const UploadRun& run, bool newVisit, const VisitAddress& visit);
    bool ShowOutcome(const UploadRun& run);

    int32_t docClass_;
    std::shared_ptr<DocumentServer> server_;
    ImportTarget target_;
    QVector<ImportEntry> entries_;
    std::unique_ptr<QTemporaryDir> scanDir_;
    int scanCount_ = 0;
    bool busy_ = false;
    bool stopRequested_ = false;
    bool loadingKeys_ = false;
};

} // namespace dv
