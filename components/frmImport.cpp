/*
 * Runs a modal dialog that collects files and scanned pages, lets the user edit their keys, and
 * files them on a document server under a current or new visit. The pending documents live in
 * entries_, and the rows of lstFiles mirror it in the same order, so a row number is also an
 * index. UploadAll checks the input, sends entries from the front, removes each one as it is
 * filed, then announces and shows the result. Scanning and uploading share busy_, which blocks a
 * second start while events are handled, and stopRequested_, which their progress callbacks read.
 */
#include "components/frmImport.h"

#include "app/MsgBox.h"
#include "app/Ui.h"
#include "documents/EditKeys.h"
#include "imaging/TiffWriter.h"
#include "server/ServerError.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <exception>

namespace dv {

namespace {

// Limits both what can be typed in the comment box and the comment DefaultEntry derives from a
// file name.
constexpr int kMaxComment = 255;
constexpr QSize kPreviewSize(240, 300);
const QString kErrorTitle = QStringLiteral("Error");

// One decimal is kept, so 1572864 bytes give "1.5 MB" and a file of 20 KB gives "0.0 MB".
QString SizeText(qint64 bytes)
{
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

// Only 2 gives "AN"; any other value, including 0, falls back to "VN".
QString KindText(int32_t kind)
{
    return kind == 2 ? QStringLiteral("AN") : QStringLiteral("VN");
}

} // namespace

// BuildControls has to run first, because ShowTarget and RefreshList use the widgets it creates. A
// docClass of 1 gives the image form of the dialog, with scanning; other values give the object
// form.
frmImport::frmImport(int32_t docClass, std::shared_ptr<DocumentServer> server, const ImportTarget& target,
                     QWidget* parent)
    : QDialog(parent), docClass_(docClass), server_(std::move(server)), target_(target)
{
    setObjectName(docClass_ == 1 ? QStringLiteral("frmImportImage") : QStringLiteral("frmImportObject"));
    setWindowTitle(docClass_ == 1 ? QStringLiteral("New Document") : QStringLiteral("New Object"));
    setModal(true);
    BuildControls();
    ShowTarget();
    RefreshList();
}

// Destroying scanDir_ also deletes the temporary folder with any scanned pages left in it. The
// destructor is defined here, where QTemporaryDir is a complete type, as its unique_ptr needs.
frmImport::~frmImport() = default;

void frmImport::BuildControls()
{
    auto* root = new QVBoxLayout(this);

    auto* visitBox = new QGroupBox(QStringLiteral("Visit"), this);
    auto* visitLayout = new QGridLayout(visitBox);
    optCurrentVisit = new QRadioButton(visitBox);
    optCurrentVisit->setObjectName(QStringLiteral("optCurrentVisit"));
    optNewVisit = new QRadioButton(QStringLiteral("New visit:"), visitBox);
    optNewVisit->setObjectName(QStringLiteral("optNewVisit"));
    // Starts at the current hour with the minutes cleared: opened at 14:37, it offers 14:00 today.
    dtpVisitDate = new QDateTimeEdit(QDateTime(QDate::currentDate(), QTime(QTime::currentTime().hour(), 0)), visitBox);
    dtpVisitDate->setObjectName(QStringLiteral("dtpVisitDate"));
    dtpVisitDate->setDisplayFormat(QStringLiteral("dd/MM/yyyy hh:mm"));
    dtpVisitDate->setCalendarPopup(true);
    cboVisitKind = new QComboBox(visitBox);
    cboVisitKind->setObjectName(QStringLiteral("cboVisitKind"));
    // The order matters: ChosenVisit stores the index plus one as the visit kind, so VN is 1 and
    // AN is 2, which agrees with KindText.
    cboVisitKind->addItems({QStringLiteral("VN"), QStringLiteral("AN")});
    txtVisitNumber = new QLineEdit(visitBox);
    txtVisitNumber->setObjectName(QStringLiteral("txtVisitNumber"));
    txtVisitNumber->setMaxLength(50);
    txtVisitNumber->setPlaceholderText(QStringLiteral("number"));
    visitLayout->addWidget(optCurrentVisit, 0, 0, 1, 4);
    visitLayout->addWidget(optNewVisit, 1, 0);
    visitLayout->addWidget(dtpVisitDate, 1, 1);
    visitLayout->addWidget(cboVisitKind, 1, 2);
    visitLayout->addWidget(txtVisitNumber, 1, 3);
    root->addWidget(visitBox);
    // Keeps the fields of a new visit editable only while that choice is checked. It is also
    // called once at the end of BuildControls, since toggled fires only on a change.
    const auto newVisitFields = [this] {
        const bool on = optNewVisit->isChecked();
        dtpVisitDate->setEnabled(on);
        cboVisitKind->setEnabled(on);
        txtVisitNumber->setEnabled(on);
    };
    connect(optNewVisit, &QRadioButton::toggled, this, newVisitFields);
    connect(txtVisitNumber, &QLineEdit::editingFinished, this,
            [this] { txtVisitNumber->setText(txtVisitNumber->text().trimmed()); });

    auto* docsBox = new QGroupBox(QStringLiteral("Documents"), this);
    auto* docsLayout = new QHBoxLayout(docsBox);
    auto* left = new QVBoxLayout;
    lstFiles = new QListWidget(docsBox);
    lstFiles->setObjectName(QStringLiteral("lstFiles"));
    lstFiles->setIconSize(QSize(48, 48));
    left->addWidget(lstFiles);
    auto* addRow = new QHBoxLayout;
    txtAddPath = new QLineEdit(docsBox);
    txtAddPath->setObjectName(QStringLiteral("txtAddPath"));
    txtAddPath->setPlaceholderText(QStringLiteral("File path"));
    cmdAddPath = new QPushButton(QStringLiteral("&Add"), docsBox);
    cmdAddPath->setObjectName(QStringLiteral("cmdAddPath"));
    cmdBrowse = new QPushButton(QStringLiteral("&Browse..."), docsBox);
    cmdBrowse->setObjectName(QStringLiteral("cmdBrowse"));
    cmdRemove = new QPushButton(QStringLiteral("&Remove"), docsBox);
    cmdRemove->setObjectName(QStringLiteral("cmdRemove"));
    addRow->addWidget(txtAddPath, 1);
    addRow->addWidget(cmdAddPath);
    addRow->addWidget(cmdBrowse);
    addRow->addWidget(cmdRemove);
    left->addLayout(addRow);

    cboScanner = new QComboBox(docsBox);
    cboScanner->setObjectName(QStringLiteral("cboScanner"));
    cmdFindScanners = new QPushButton(QStringLiteral("&Find scanners"), docsBox);
    cmdFindScanners->setObjectName(QStringLiteral("cmdFindScanners"));
    cboScanMode = new QComboBox(docsBox);
    cboScanMode->setObjectName(QStringLiteral("cboScanMode"));
    // The empty item data makes ScanOnePage leave out the "mode" option, so the device keeps its
    // own setting.
    cboScanMode->addItem(QStringLiteral("Default mode"), QString());
    for (const char* mode : {"Lineart", "Gray", "Color"})
        cboScanMode->addItem(QString::fromLatin1(mode), QString::fromLatin1(mode));
    spnResolution = new QSpinBox(docsBox);
    spnResolution->setObjectName(QStringLiteral("spnResolution"));
    // The minimum, 0, is shown as "Default dpi" and means that no "resolution" option is sent.
    spnResolution->setRange(0, 1200);
    spnResolution->setSpecialValueText(QStringLiteral("Default dpi"));
    spnResolution->setSuffix(QStringLiteral(" dpi"));
    cmdScan = new QPushButton(QStringLiteral("S&can page"), docsBox);
    cmdScan->setObjectName(QStringLiteral("cmdScan"));
    if (docClass_ == 1) {
        auto* scanRow = new QHBoxLayout;
        scanRow->addWidget(cboScanner, 1);
        scanRow->addWidget(cmdFindScanners);
        scanRow->addWidget(cboScanMode);
        scanRow->addWidget(spnResolution);
        scanRow->addWidget(cmdScan);
        left->addLayout(scanRow);
    } else {
        // The scan controls exist for every document class because SetBusy and other methods use
        // them without a null check. Here they are hidden instead of being placed in a layout.
        for (QWidget* w :
             {static_cast<QWidget*>(cboScanner), static_cast<QWidget*>(cmdFindScanners),
              static_cast<QWidget*>(cboScanMode), static_cast<QWidget*>(spnResolution), static_cast<QWidget*>(cmdScan)})
            w->hide();
    }
    docsLayout->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    lblPreview = new QLabel(docsBox);
    lblPreview->setObjectName(QStringLiteral("lblPreview"));
    lblPreview->setFixedSize(kPreviewSize);
    lblPreview->setAlignment(Qt::AlignCenter);
    lblPreview->setFrameShape(QFrame::StyledPanel);
    lblPreview->setWordWrap(true);
    right->addWidget(lblPreview);
    auto* keys = new QFormLayout;
    txtComment = new QLineEdit(docsBox);
    txtComment->setObjectName(QStringLiteral("txtComment"));
    txtComment->setMaxLength(kMaxComment);
    cboLevel = new QComboBox(docsBox);
    cboLevel->setObjectName(QStringLiteral("cboLevel"));
    cboLevel->addItems(SecurityLevelTexts());
    cboType = new QComboBox(docsBox);
    cboType->setObjectName(QStringLiteral("cboType"));
    cboType->addItems(DocumentTypeTexts());
    cboSource = new QComboBox(docsBox);
    cboSource->setObjectName(QStringLiteral("cboSource"));
    cboSource->addItems(DocumentSourceTexts());
    keys->addRow(QStringLiteral("Comment :"), txtComment);
    keys->addRow(QStringLiteral("Security Level :"), cboLevel);
    keys->addRow(QStringLiteral("Document Type :"), cboType);
    keys->addRow(QStringLiteral("Document Source :"), cboSource);
    right->addLayout(keys);
    docsLayout->addLayout(right);
    root->addWidget(docsBox, 1);

    prgUpload = new QProgressBar(this);
    prgUpload->setObjectName(QStringLiteral("prgUpload"));
    // The bar counts thousandths. The progress callbacks set 1000 * done / total, so 1 MB of 4 MB
    // gives 250.
    prgUpload->setRange(0, 1000);
    prgUpload->setValue(0);
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    root->addWidget(prgUpload);
    root->addWidget(lblStatus);

    auto* buttons = new QHBoxLayout;
    cmdUpload = new QPushButton(QStringLiteral("&Upload"), this);
    cmdUpload->setObjectName(QStringLiteral("cmdUpload"));
    cmdStop = new QPushButton(QStringLiteral("&Stop"), this);
    cmdStop->setObjectName(QStringLiteral("cmdStop"));
    // Only SetBusy(true) enables this button, so it can be pressed only while there is work to
    // stop.
    cmdStop->setEnabled(false);
    cmdClose = new QPushButton(QStringLiteral("&Close"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    buttons->addStretch(1);
    buttons->addWidget(cmdUpload);
    buttons->addWidget(cmdStop);
    buttons->addWidget(cmdClose);
    root->addLayout(buttons);

    // Enter in the path box adds the file rather than pressing a default button.
    for (QPushButton* b : findChildren<QPushButton*>())
        b->setAutoDefault(false);

    connect(cmdAddPath, &QPushButton::clicked, this, [this] {
        const QString path = txtAddPath->text().trimmed();
        if (path.isEmpty())
            return;
        // A path that was refused stays in the box, so the user can correct it.
        if (AddFile(path))
            txtAddPath->clear();
    });
    connect(txtAddPath, &QLineEdit::returnPressed, cmdAddPath, &QPushButton::click);
    connect(cmdBrowse, &QPushButton::clicked, this, &frmImport::Browse);
    connect(cmdRemove, &QPushButton::clicked, this, [this] {
        const int row = lstFiles->currentRow();
        if (row < 0 || row >= entries_.size() || busy_)
            return;
        // Only pages scanned by this dialog are deleted from disk; a file the user added is just
        // taken off the list.
        if (entries_[row].scanned)
            QFile::remove(entries_[row].path);
        entries_.removeAt(row);
        RefreshList();
    });
    connect(cmdFindScanners, &QPushButton::clicked, this, &frmImport::FindScanners);
    connect(cmdScan, &QPushButton::clicked, this, &frmImport::ScanOnePage);
    connect(cmdUpload, &QPushButton::clicked, this, &frmImport::UploadAll);
    // Nothing is interrupted here. The flag is noticed at the next progress callback or before the
    // next document is sent.
    connect(cmdStop, &QPushButton::clicked, this, [this] { stopRequested_ = true; });
    connect(cmdClose, &QPushButton::clicked, this, &frmImport::reject);
    connect(lstFiles, &QListWidget::currentRowChanged, this, &frmImport::ShowSelected);
    // textEdited fires for typing but not for setText, so filling the box from code does not store
    // anything.
    connect(txtComment, &QLineEdit::textEdited, this, &frmImport::StoreKeys);
    // The trimmed text has to be stored by hand, because setText does not emit textEdited.
    connect(txtComment, &QLineEdit::editingFinished, this, [this] {
        txtComment->setText(txtComment->text().trimmed());
        StoreKeys();
    });
    // Unlike textEdited, this signal also fires when code sets the index, which is why
    // ShowSelected raises loadingKeys_ first.
    for (QComboBox* c : {cboLevel, cboType, cboSource})
        connect(c, &QComboBox::currentIndexChanged, this, &frmImport::StoreKeys);
    newVisitFields();
}

// Fits the two visit choices to target_. Both radio buttons share a parent and exclude each other,
// so checking one unchecks the other and updates the new visit fields. AnnounceFiled calls this
// again once a new visit has become the current one.
void frmImport::ShowTarget()
{
    if (target_.hasVisit) {
        optCurrentVisit->setText(QStringLiteral("Current visit: HN %1  %2-%3  %4")
                                     .arg(target_.hn, KindText(target_.visitKind), target_.visitNumber.trimmed(),
                                          target_.visitDate.toString(QStringLiteral("dd/MM/yyyy hh:mm"))));
        optCurrentVisit->setEnabled(true);
        optCurrentVisit->setChecked(true);
    } else {
        optCurrentVisit->setText(QStringLiteral("Current visit: none chosen (HN %1)").arg(target_.hn));
        optCurrentVisit->setEnabled(false);
        optNewVisit->setChecked(true);
    }
}

// Builds the starting keys of an entry. A file gets its name without the last suffix, so
// "report.v2.pdf" becomes "report.v2"; a scanned page is numbered from scanCount_, which must
// already be raised for that page.
ImportEntry frmImport::DefaultEntry(const QString& path, bool scanned) const
{
    ImportEntry e;
    e.path = path;
    e.scanned = scanned;
    e.comment = scanned ? QStringLiteral("Scanned page %1").arg(scanCount_) : QFileInfo(path).completeBaseName();
    e.comment = e.comment.left(kMaxComment).trimmed();
    // A name such as ".pdf" has nothing before its last dot, so the whole file name is used;
    // UploadAll refuses an empty comment.
    if (e.comment.isEmpty())
        e.comment = QFileInfo(path).fileName().left(kMaxComment);
    // Level, type and source count from 1, while the combo boxes count from 0. ShowSelected
    // subtracts one and StoreKeys adds it back.
    e.level = 1;
    e.type = 3;
    // Class 2 gets source 8 however it was added; otherwise a scanned page gets 1 and a file gets
    // 2.
    e.source = docClass_ == 2 ? 8 : (scanned ? 1 : 2);
    return e;
}

// Returns false with the reason in `why` at the first test that fails, and leaves `why` alone on
// success. It runs when a file is added and again just before it is sent, because the file may
// have changed or gone in between.
bool frmImport::CheckFile(const QString& path, QString& why) const
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        why = QStringLiteral("The file \"%1\" does not exist.").arg(path);
        return false;
    }
    // Opening the file tests access for real, beyond what its permissions claim. The image test
    // below reads through this same open file.
    QFile probe(path);
    if (!info.isReadable() || !probe.open(QIODevice::ReadOnly)) {
        why = QStringLiteral("The file \"%1\" cannot be read.").arg(path);
        return false;
    }
    if (info.size() == 0) {
        why = QStringLiteral("The file \"%1\" is empty.").arg(path);
        return false;
    }
    // A file of exactly kMaxFileBytes is still accepted.
    if (info.size() > kMaxFileBytes) {
        why = QStringLiteral("The file \"%1\" is too large to import (%2; at most %3).")
                  .arg(path, SizeText(info.size()), SizeText(kMaxFileBytes));
        return false;
    }
    if (docClass_ == 1) {
        QImageReader reader(&probe);
        // The format is taken from the bytes and not the suffix, so a PNG named "page.jpg" is
        // accepted.
        reader.setDecideFormatFromContent(true);
        const QSize size = reader.size();
        if (!reader.canRead() || !size.isValid()) {
            why = QStringLiteral("The file \"%1\" is not an image that can be imported.").arg(path);
            return false;
        }
        // Decode a small copy: a damaged file or one too large to decode fails here.
        reader.setScaledSize(size.scaled(64, 64, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
        if (reader.read().isNull()) {
            why = QStringLiteral("The image \"%1\" cannot be read: %2").arg(path, reader.errorString());
            return false;
        }
    }
    return true;
}

// Adds one file at the end and selects it, or shows why not and returns false. Duplicates are
// found by comparing absolute paths as text, so a relative and a full path to one file match, but
// a link to it counts as another file.
bool frmImport::AddFile(const QString& path)
{
    if (busy_)
        return false;
    const QString full = QFileInfo(path).absoluteFilePath();
    for (const ImportEntry& e : entries_) {
        if (e.path == full) {
            MsgBox(QStringLiteral("The file \"%1\" is already in the list.").arg(path), vbOKOnly + vbExclamation,
                   kErrorTitle);
            return false;
        }
    }
    QString why;
    if (!CheckFile(full, why)) {
        MsgBox(why, vbOKOnly + vbExclamation, kErrorTitle);
        return false;
    }
    entries_.push_back(DefaultEntry(full, false));
    RefreshList();
    // Selecting the new row makes ShowSelected load its keys and preview.
    lstFiles->setCurrentRow(static_cast<int>(entries_.size()) - 1);
    return true;
}

void frmImport::Browse()
{
    const QString filter = docClass_ == 1 ? QStringLiteral("Images (*.tif *.tiff *.png *.jpg *.jpeg *.bmp *.gif)")
                                          : QStringLiteral("All files (*)");
    // Cancelling gives an empty list, so nothing is added. A refused file shows its own message
    // and the loop goes on with the next one.
    const QStringList files = QFileDialog::getOpenFileNames(this, windowTitle(), QString(), filter);
    for (const QString& f : files)
        AddFile(f);
}

// Rebuilds every row from entries_ and keeps the selected position where it can. Each image is
// read again for its thumbnail, so StoreKeys and DropFirstEntry change single rows instead.
void frmImport::RefreshList()
{
    const int keep = lstFiles->currentRow();
    // Clearing the list moves the current row; with signals on, ShowSelected would run against a
    // half-built list.
    lstFiles->blockSignals(true);
    lstFiles->clear();
    QFileIconProvider icons;
    for (const ImportEntry& e : entries_) {
        auto* item = new QListWidgetItem(e.comment, lstFiles);
        item->setToolTip(e.path);
        if (docClass_ == 1) {
            QImageReader reader(e.path);
            const QSize size = reader.size();
            // Very long images need the lower bound of 1x1: 4800x50 fitted into 48x48 comes out as
            // 48x0, which becomes 48x1.
            if (size.isValid())
                reader.setScaledSize(size.scaled(48, 48, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
            const QImage thumb = reader.read();
            if (!thumb.isNull())
                item->setIcon(QIcon(QPixmap::fromImage(thumb)));
        } else {
            item->setIcon(icons.icon(QFileInfo(e.path)));
        }
    }
    lstFiles->blockSignals(false);
    // After the last of four rows is removed, the kept row 3 becomes 2; with no earlier selection,
    // -1 becomes 0. The check for an empty list is needed because the upper bound would then be
    // -1, below the lower one.
    if (!entries_.isEmpty())
        lstFiles->setCurrentRow(std::clamp(keep, 0, static_cast<int>(entries_.size()) - 1));
    // Needed for an empty list, where no row change is signalled and the old keys and preview
    // would stay on screen.
    ShowSelected();
    cmdUpload->setEnabled(!busy_ && !entries_.isEmpty());
    cmdRemove->setEnabled(!busy_ && !entries_.isEmpty());
}

// Loads the selected entry into the key fields and the preview, or clears the comment and preview
// when no row is selected. The key fields are also locked while busy_ is set, so SetBusy calls
// this after changing it.
void frmImport::ShowSelected()
{
    const int row = lstFiles->currentRow();
    const bool has = row >= 0 && row < entries_.size();
    // Without this guard, setting the level would run StoreKeys while the type and source boxes
    // still show the previous entry, and those old values would overwrite the new entry's own.
    loadingKeys_ = true;
    txtComment->setEnabled(has && !busy_);
    cboLevel->setEnabled(has && !busy_);
    cboType->setEnabled(has && !busy_);
    cboSource->setEnabled(has && !busy_);
    if (!has) {
        txtComment->clear();
        lblPreview->clear();
        loadingKeys_ = false;
        return;
    }
    const ImportEntry& e = entries_[row];
    txtComment->setText(e.comment);
    cboLevel->setCurrentIndex(e.level - 1);
    cboType->setCurrentIndex(e.type - 1);
    cboSource->setCurrentIndex(e.source - 1);
    loadingKeys_ = false;

    const QFileInfo info(e.path);
    if (docClass_ == 1) {
        QImageReader reader(e.path);
        const QSize size = reader.size();
        // When the size is unknown, no scaling is set and the image is read at full size.
        if (size.isValid())
            reader.setScaledSize(size.scaled(kPreviewSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
        const QImage image = reader.read();
        if (image.isNull())
            lblPreview->setText(QStringLiteral("No preview"));
        else
            lblPreview->setPixmap(QPixmap::fromImage(image));
    } else {
        lblPreview->setText(QStringLiteral("%1\n%2").arg(info.fileName(), SizeText(info.size())));
    }
}

// Copies the key fields into the selected entry on every edit. The comment is kept as typed, so a
// space at the end survives while the user goes on typing; it is trimmed when the box is left and
// again before an upload.
void frmImport::StoreKeys()
{
    if (loadingKeys_)
        return;
    const int row = lstFiles->currentRow();
    if (row < 0 || row >= entries_.size())
        return;
    ImportEntry& e = entries_[row];
    e.comment = txtComment->text();
    e.level = cboLevel->currentIndex() + 1;
    e.type = cboType->currentIndex() + 1;
    e.source = cboSource->currentIndex() + 1;
    if (QListWidgetItem* item = lstFiles->item(row))
        item->setText(e.comment);
}

void frmImport::FindScanners()
{
    if (busy_)
        return;
    // The busy state is set before DoEvents, so any click handled there meets busy_ and cannot
    // start a second task.
    SetBusy(true);
    lblStatus->setText(QStringLiteral("Looking for scanners..."));
    DoEvents();
    QString message;
    const QVector<ScannerDevice> devices = ListScanners(&message);
    SetBusy(false);
    // The visible text is for the user; ScanOnePage takes the device name from the item data.
    cboScanner->clear();
    for (const ScannerDevice& d : devices)
        cboScanner->addItem(QStringLiteral("%1 (%2)").arg(d.description, d.name), d.name);
    if (devices.isEmpty()) {
        lblStatus->setText(QString());
        MsgBox(message.isEmpty() ? QStringLiteral("No scanner was found.") : message, vbOKOnly + vbExclamation,
               kErrorTitle);
        return;
    }
    lblStatus->setText(QStringLiteral("%1 scanner(s) found.").arg(devices.size()));
}

// Scans one page, keeps it as a TIFF in the temporary folder and adds it as a selected entry.
// Returns false for a stop or an error, and entries_ is then unchanged.
bool frmImport::ScanOnePage()
{
    if (busy_ || docClass_ != 1)
        return false;
    // With no scanner listed, the current data is an invalid variant, which turns into empty text.
    const QString device = cboScanner->currentData().toString();
    if (device.isEmpty()) {
        MsgBox(QStringLiteral("Choose a scanner first (Find scanners)."), vbOKOnly + vbExclamation, kErrorTitle);
        return false;
    }
    ScanOptions options;
    if (const QString mode = cboScanMode->currentData().toString(); !mode.isEmpty())
        options.push_back({QStringLiteral("mode"), mode});
    if (spnResolution->value() > 0)
        options.push_back({QStringLiteral("resolution"), spnResolution->value()});
    // Options are applied in order, so the extra ones come after the mode and resolution chosen
    // here.
    options += ExtraScanOptions;

    SetBusy(true);
    // Clears a stop left over from earlier work, which would otherwise end this scan at its first
    // progress call.
    stopRequested_ = false;
    lblStatus->setText(QStringLiteral("Scanning..."));
    prgUpload->setValue(0);
    const ScanOutcome outcome = ScanPage(device, options, [this](qint64 done, qint64 total) {
        // The total is 0 when the device does not report it; the bar then stays where it is, and a
        // division by zero is avoided.
        if (total > 0)
            prgUpload->setValue(static_cast<int>(1000 * done / total));
        DoEvents();
        return !stopRequested_;
    });
    SetBusy(false);
    prgUpload->setValue(0);
    if (!outcome.ok) {
        lblStatus->setText(QStringLiteral("No page was scanned."));
        if (!outcome.cancelled)
            MsgBox(outcome.message, vbOKOnly + vbExclamation, kErrorTitle);
        return false;
    }
    // Created at the first scan and shared by later ones. If creation fails, the pointer is
    // cleared so that the next scan tries again.
    if (!scanDir_) {
        scanDir_ = std::make_unique<QTemporaryDir>();
        if (!scanDir_->isValid()) {
            scanDir_.reset();
            MsgBox(QStringLiteral("The scanned page cannot be kept: no temporary folder."), vbOKOnly + vbExclamation,
                   kErrorTitle);
            return false;
        }
    }
    // The number is never lowered, so removing an entry cannot make a later scan reuse its file
    // name. A page that fails to be written leaves a gap in the numbering.
    ++scanCount_;
    const QString path = scanDir_->filePath(QStringLiteral("scan-%1.tif").arg(scanCount_));
    // Stored as scanned pages are kept: a 1-bit page as CCITT G4, in strips,
    // at the resolution it was scanned at.
    const int dpi = qRound(outcome.page.dotsPerMeterX() * 0.0254);
    // Dots per metre become dpi: 11811 * 0.0254 rounds to 300. An image without a resolution gives
    // 0 and is written at 96.
    if (!WriteTiff(outcome.page, dpi > 0 ? dpi : 96, path)) {
        QFile::remove(path);
        MsgBox(QStringLiteral("The scanned page cannot be kept: it could not be written."), vbOKOnly + vbExclamation,
               kErrorTitle);
        return false;
    }
    entries_.push_back(DefaultEntry(path, true));
    RefreshList();
    lstFiles->setCurrentRow(static_cast<int>(entries_.size()) - 1);
    lblStatus->setText(QStringLiteral("Page %1 scanned.").arg(scanCount_));
    return true;
}

// Switches the dialog between idle and working. The list stays usable while busy, so entries can
// still be looked at.
void frmImport::SetBusy(bool busy)
{
    busy_ = busy;
    for (QWidget* w :
         {static_cast<QWidget*>(optCurrentVisit), static_cast<QWidget*>(optNewVisit), static_cast<QWidget*>(txtAddPath),
          static_cast<QWidget*>(cmdAddPath), static_cast<QWidget*>(cmdBrowse), static_cast<QWidget*>(cmdFindScanners),
          static_cast<QWidget*>(cmdScan), static_cast<QWidget*>(cmdClose)})
        w->setEnabled(!busy);
    // The loop above enables every control alike, so the two visit rules are applied again: no
    // current visit to pick when there is none, and new visit fields only when that choice is
    // checked.
    if (!busy && !target_.hasVisit)
        optCurrentVisit->setEnabled(false);
    const bool newVisit = optNewVisit->isChecked() && !busy;
    dtpVisitDate->setEnabled(newVisit);
    cboVisitKind->setEnabled(newVisit);
    txtVisitNumber->setEnabled(newVisit);
    cmdStop->setEnabled(busy);
    cmdUpload->setEnabled(!busy && !entries_.isEmpty());
    cmdRemove->setEnabled(!busy && !entries_.isEmpty());
    ShowSelected();
}

// Returns true only when every listed document was filed. Nothing is sent or announced until the
// entries and the visit have passed their checks. UploadEntries updates `visit` with the keys the
// server returns, and AnnounceFiled relies on them, so the order of these calls matters.
bool frmImport::UploadAll()
{
    if (busy_ || !ReadyToUpload())
        return false;
    const bool newVisit = optNewVisit->isChecked() || !target_.hasVisit;
    VisitAddress visit;
    if (!ChosenVisit(newVisit, visit))
        return false;
    Q_EMIT UploadStarting();
    const UploadRun run = UploadEntries(visit);
    AnnounceFiled(run, newVisit, visit);
    return ShowOutcome(run);
}

// Stores pending edits first, then makes sure there are entries, each with a comment, and a server
// to send them to. UploadOne uses server_ without testing it again.
bool frmImport::ReadyToUpload()
{
    StoreKeys();
    if (entries_.isEmpty()) {
        MsgBox(QStringLiteral("Add at least one document first."), vbOKOnly + vbExclamation, kErrorTitle);
        return false;
    }
    for (int i = 0; i < entries_.size(); ++i) {
        entries_[i].comment = entries_[i].comment.trimmed();
        if (entries_[i].comment.isEmpty()) {
            // Selects the entry at fault, so its empty comment box is the one on screen.
            lstFiles->setCurrentRow(i);
            MsgBox(QStringLiteral("Every document needs a comment."), vbOKOnly + vbExclamation, kErrorTitle);
            return false;
        }
    }
    if (!server_) {
        MsgBox(QStringLiteral("There is no connection to the document server."), vbOKOnly + vbExclamation, kErrorTitle);
        return false;
    }
    return true;
}

// Fills in where the documents go. For a new visit the two visit keys are not set here; they come
// from the server's answer to the first document filed.
bool frmImport::ChosenVisit(bool newVisit, VisitAddress& visit)
{
    visit.hn = target_.hn;
    if (!newVisit) {
        visit.visitKey1 = target_.visitKey1;
        visit.visitKey2 = target_.visitKey2;
        visit.visitDate = target_.visitDate;
        visit.visitKind = target_.visitKind;
        visit.visitNumber = target_.visitNumber;
        return true;
    }
    const QString number = txtVisitNumber->text().trimmed();
    txtVisitNumber->setText(number);
    if (number.isEmpty()) {
        MsgBox(QStringLiteral("Enter the VN or AN of the new visit."), vbOKOnly + vbExclamation, kErrorTitle);
        txtVisitNumber->setFocus();
        return false;
    }
    const QDateTime when = dtpVisitDate->dateTime();
    // Seconds are dropped, since the field does not show them: 14:30:25 is sent as 14:30:00.
    visit.visitDate = QDateTime(when.date(), QTime(when.time().hour(), when.time().minute()));
    visit.visitKind = cboVisitKind->currentIndex() + 1;
    visit.visitNumber = number;
    return true;
}

// Sends entries from the front until the list is empty, a stop is asked for or one fails. An entry
// leaves entries_ only after it was filed, so whatever remains can be sent by a later run without
// filing anything twice.
frmImport::UploadRun frmImport::UploadEntries(VisitAddress& visit)
{
    SetBusy(true);
    stopRequested_ = false;
    UploadRun run;
    run.total = static_cast<int>(entries_.size());
    while (!entries_.isEmpty() && !stopRequested_) {
        // A copy, so the values stay the same while events are handled during the upload.
        const ImportEntry entry = entries_.front();
        // The comment is filled in last, so a "%1" typed in it is not taken for a place to fill.
        // With two of five filed, the text reads "Sending 3 of 5".
        lblStatus->setText(QStringLiteral("Sending %1 of %2: %3").arg(run.filed + 1).arg(run.total).arg(entry.comment));
        prgUpload->setValue(0);
        DoEvents();
        if (!CheckFile(entry.path, run.failure))
            break;
        const UploadResult result = UploadOne(entry, visit);
        if (!result.ok) {
            // After a stop the failure text stays empty, which lets ShowOutcome report a stop
            // instead of an error.
            if (!stopRequested_)
                run.failure =
                    QStringLiteral("The document \"%1\" was not filed.\r%2").arg(entry.comment, result.message);
            break;
        }
        ++run.filed;
        DropFirstEntry();
        // The rest go to the visit the server filed this one under.
        if (!result.visitKey1.isEmpty() || !result.visitKey2.isEmpty()) {
            // If either key came back, both are replaced, so the pair always comes from one
            // answer.
            visit.visitKey1 = result.visitKey1;
            visit.visitKey2 = result.visitKey2;
        }
    }
    // This comes before RefreshList, which reads busy_ to decide whether Upload and Remove are
    // enabled.
    SetBusy(false);
    prgUpload->setValue(0);
    RefreshList();
    return run;
}

// Sends one entry and turns the exceptions caught below into a failed result, so that
// UploadEntries still reaches its SetBusy(false) and the dialog does not stay locked.
UploadResult frmImport::UploadOne(const ImportEntry& entry, const VisitAddress& visit)
{
    NewDocument doc;
    doc.visit = visit;
    doc.patientName = target_.patientName;
    doc.docClass = docClass_;
    doc.comment = entry.comment;
    doc.level = entry.level;
    doc.type = entry.type;
    doc.source = entry.source;
    doc.localPath = entry.path;
    UploadResult result;
    try {
        result = server_->UploadDocument(doc, [this](qint64 done, qint64 size) {
            if (size > 0)
                prgUpload->setValue(static_cast<int>(1000 * done / size));
            DoEvents();
            // Read after DoEvents, so a Stop click handled there takes effect in this same call.
            return !stopRequested_;
        });
    } catch (const ServerError& e) {
        result.ok = false;
        result.message = e.Description();
    } catch (const std::exception& e) {
        result.ok = false;
        result.message = QString::fromLocal8Bit(e.what());
    }
    return result;
}

// Removes the filed entry and its row together, so that rows and entries keep matching. entries_
// must not be empty.
void frmImport::DropFirstEntry()
{
    if (entries_.front().scanned)
        QFile::remove(entries_.front().path);
    entries_.removeFirst();
    // Taking the row out moves the selection; signals stay off so that ShowSelected runs once,
    // after both lists agree.
    lstFiles->blockSignals(true);
    // takeItem hands the item over to the caller, so it has to be deleted here.
    delete lstFiles->takeItem(0);
    lstFiles->blockSignals(false);
    ShowSelected();
}

// Tells listeners where documents went, even if a later one in the run failed. Filing to a new
// visit also makes it the dialog's current visit, so the next upload goes there by default.
void frmImport::AnnounceFiled(const UploadRun& run, bool newVisit, const VisitAddress& visit)
{
    if (run.filed == 0) {
        // Nothing was filed: show the visit's list again.
        if (target_.hasVisit)
            Q_EMIT VisitDocumentsChanged();
        return;
    }
    // The server may file a "new" visit under the keys of the current one; that counts as a change
    // to the current visit and not as a new one.
    const bool sameVisit =
        target_.hasVisit && visit.visitKey1 == target_.visitKey1 && visit.visitKey2 == target_.visitKey2;
    if (!newVisit || sameVisit) {
        Q_EMIT VisitDocumentsChanged();
        return;
    }
    target_.hasVisit = true;
    target_.visitKey1 = visit.visitKey1;
    target_.visitKey2 = visit.visitKey2;
    target_.visitDate = visit.visitDate;
    target_.visitKind = visit.visitKind;
    target_.visitNumber = visit.visitNumber;
    ShowTarget();
    Q_EMIT FiledToNewVisit(target_.hn, visit.visitDate, visit.visitKind, visit.visitNumber);
}

// A failure is reported before a stop, and in both cases the documents not yet filed stay listed.
bool frmImport::ShowOutcome(const UploadRun& run)
{
    if (!run.failure.isEmpty()) {
        lblStatus->setText(
            QStringLiteral("%1 of %2 document(s) filed; the rest are still listed.").arg(run.filed).arg(run.total));
        MsgBox(run.failure, vbOKOnly + vbExclamation, kErrorTitle);
        return false;
    }
    // A stop pressed while the last document was still being filed leaves the list empty, and the
    // run then counts as complete.
    if (stopRequested_ && !entries_.isEmpty()) {
        lblStatus->setText(QStringLiteral("Stopped: %1 of %2 document(s) filed.").arg(run.filed).arg(run.total));
        return false;
    }
    lblStatus->setText(QStringLiteral("%1 document(s) filed.").arg(run.filed));
    return true;
}

// Affects the next upload only, as a running one works on its own copy of the address. hasVisit is
// not changed, so a key alone does not make the current visit selectable.
void frmImport::SetVisitKey1(const QString& key)
{
    target_.visitKey1 = key;
}

void frmImport::SetVisitKey2(const QString& key)
{
    target_.visitKey2 = key;
}

// Read again for each document, so a change during a run applies from the next one sent.
void frmImport::SetPatientName(const QString& name)
{
    target_.patientName = name;
}

void frmImport::reject()
{
    // Closing while filing or scanning stops the work first.
    if (busy_) {
        // The dialog stays open after this; the user closes it again once the work has ended.
        stopRequested_ = true;
        return;
    }
    // Asks only when something would be lost. Cancel is the default button, so pressing Enter
    // keeps the dialog open.
    if (!entries_.isEmpty() &&
        MsgBox(QStringLiteral("%1 document(s) have not been filed and will be dropped.\rClose anyway?")
                   .arg(entries_.size()),
               vbOKCancel + vbQuestion + vbDefaultButton2, windowTitle()) != vbOK)
        return;
    QDialog::reject();
}

void frmImport::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    ShowNormalCursor();
    txtAddPath->setFocus();
}

void frmImport::closeEvent(QCloseEvent* event)
{
    if (busy_) {
        stopRequested_ = true;
        event->ignore();
        return;
    }
    // For a visible dialog the base class calls reject(), so the question about unfiled documents
    // is asked on this path too.
    QDialog::closeEvent(event);
}

} // namespace dv
