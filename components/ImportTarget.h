#pragma once

#include "components/frmImport.h"

namespace dv {

// The target the importers start from: the visit they were given, when it has
// keys, else only the patient.
ImportTarget MakeImportTarget(const QString& visitKey1, const QString& visitKey2, const QString& hn,
                              const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber,
                              const QString& patientName);

// The window an importer runs in: under the active window, so it is modal to it.
QWidget* ImporterParent();

} // namespace dv
