#pragma once

#include "server/DocumentServer.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>

namespace dv {

class frmImport;

// Adds image documents (image files or pages scanned through SANE) to a visit
// of the patient, in its own modal window.
class ImageImporter : public QObject {
    Q_OBJECT
public:
    explicit ImageImporter(QObject* parent = nullptr);
    ~ImageImporter() override;

    // Shows the window for this patient and visit and returns when the user
    // closes it. The events below arrive while it runs.
    void Import(std::shared_ptr<DocumentServer>& Server, QString& VisitKey1, QString& VisitKey2, QString& CurrentHN,
                QDateTime& VisitDate, int32_t& VisitKind, QString& VisitNumber, QString& PatientName);

    // The viewer's answer to QuickResearch: the keys of the visit now current.
    void SetVisitKey1(const QString& key);
    void SetVisitKey2(const QString& key);
    void SetPatientName(const QString& name);

    // The open window while Import runs, else null.
    frmImport* Window() const;

Q_SIGNALS:
    // Documents went to a visit the viewer does not show yet: search the
    // patient again and make that visit current.
    void QuickResearch(const QString& NewHN, const QDateTime& NewDateTime, int32_t NewNumType, const QString& NewNum);
    // Documents went to the current visit: read it again.
    void ReReadNode();
    // The visit's documents are about to change: empty the document list.
    void ResetDocList();

private:
    QPointer<frmImport> window_;
};

} // namespace dv
