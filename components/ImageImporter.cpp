/*
 * Runs the modal import window for one visit and passes what it reports on as this object's own
 * signals. Import keeps a pointer to a window on its stack only while that window's event loop
 * runs. The three setters go through this pointer, so a slot answering QuickResearch can hand the
 * new visit's keys to the window that is still open.
 */
#include "components/ImageImporter.h"

#include "components/ImportTarget.h"
#include "components/frmImport.h"

namespace dv {

ImageImporter::ImageImporter(QObject* parent) : QObject(parent) {}

ImageImporter::~ImageImporter() = default;

void ImageImporter::Import(std::shared_ptr<DocumentServer>& Server, QString& VisitKey1, QString& VisitKey2,
                           QString& CurrentHN, QDateTime& VisitDate, int32_t& VisitKind, QString& VisitNumber,
                           QString& PatientName)
{
    frmImport window(1, Server,
                     MakeImportTarget(VisitKey1, VisitKey2, CurrentHN, VisitDate, VisitKind, VisitNumber, PatientName),
                     ImporterParent());
    window_ = &window;
    connect(&window, &frmImport::UploadStarting, this, &ImageImporter::ResetDocList);
    connect(&window, &frmImport::VisitDocumentsChanged, this, &ImageImporter::ReReadNode);
    connect(&window, &frmImport::FiledToNewVisit, this,
            [this](const QString& hn, const QDateTime& date, int32_t kind, const QString& number) {
                Q_EMIT QuickResearch(hn, date, kind, number);
            });
    window.exec();
    window_ = nullptr;
}

void ImageImporter::SetVisitKey1(const QString& key)
{
    // Outside Import there is no window, and the key is dropped, not kept for the next one.
    if (window_)
        window_->SetVisitKey1(key);
}

void ImageImporter::SetVisitKey2(const QString& key)
{
    if (window_)
        window_->SetVisitKey2(key);
}

void ImageImporter::SetPatientName(const QString& name)
{
    if (window_)
        window_->SetPatientName(name);
}

} // namespace dv

namespace dv {

frmImport* ImageImporter::Window() const
{
    return window_;
}

} // namespace dv
