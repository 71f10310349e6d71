/*
 * Runs the import window modally and passes its signals on as the importer's own until the user
 * closes it.
 */
#include "components/ObjectImporter.h"

#include "components/ImportTarget.h"
#include "components/frmImport.h"

namespace dv {

ObjectImporter::ObjectImporter(QObject* parent) : QObject(parent) {}

ObjectImporter::~ObjectImporter() = default;

void ObjectImporter::Import(std::shared_ptr<DocumentServer>& Server, QString& VisitKey1, QString& VisitKey2,
                            QString& CurrentHN, QDateTime& VisitDate, int32_t& VisitKind, QString& VisitNumber,
                            QString& PatientName)
{
    frmImport window(2, Server,
                     MakeImportTarget(VisitKey1, VisitKey2, CurrentHN, VisitDate, VisitKind, VisitNumber, PatientName),
                     ImporterParent());
    // Set before exec, which blocks until the window closes, so that Window answers for slots
    // running meanwhile, and cleared before the local window is destroyed.
    window_ = &window;
    connect(&window, &frmImport::UploadStarting, this, &ObjectImporter::ResetDocList);
    connect(&window, &frmImport::VisitDocumentsChanged, this, &ObjectImporter::ReReadNode);
    connect(&window, &frmImport::FiledToNewVisit, this,
            [this](const QString&, const QDateTime& date, int32_t kind, const QString& number) {
                // The window's first argument is dropped; listeners get only the date, kind and
                // number.
                Q_EMIT QuickResearch(date, kind, number);
            });
    window.exec();
    window_ = nullptr;
}

} // namespace dv

namespace dv {

frmImport* ObjectImporter::Window() const
{
    return window_;
}

} // namespace dv
