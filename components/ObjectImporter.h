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

// Adds object documents (any file) to a visit of the patient, in its own
// modal window.
class ObjectImporter : public QObject {
    Q_OBJECT
public:
    explicit ObjectImporter(QObject* parent = nullptr);
    ~ObjectImporter() override;

    // Shows the window for this patient and visit and returns when the user
    // closes it. The events below arrive while it runs.
    void Import(std::shared_ptr<DocumentServer>& Server, QString& VisitKey1, QString& VisitKey2, QString& CurrentHN,
                QDateTime& VisitDate, int32_t& VisitKind, QString& VisitNumber, QString& PatientName);

    // The open window while Import runs, else null.
    frmImport* Window() const;

Q_SIGNALS:
    // Documents went to a visit of the current patient the viewer does not show yet.
    void QuickResearch(const QDateTime& NewDateTime, int32_t NewNumType, const QString& NewNum);
    void ReReadNode();
    void ResetDocList();

private:
    QPointer<frmImport> window_;
};

} // namespace dv
