/*
 * Builds the target an importer starts from and picks the window it opens under.
 */
#include "components/ImportTarget.h"

#include <QApplication>

namespace dv {

ImportTarget MakeImportTarget(const QString& visitKey1, const QString& visitKey2, const QString& hn,
                              const QDateTime& visitDate, int32_t visitKind, const QString& visitNumber,
                              const QString& patientName)
{
    ImportTarget t;
    t.hn = hn.trimmed();
    t.patientName = patientName;
    // One key is enough to make a visit; with neither, the date, kind and number passed in are
    // ignored.
    t.hasVisit = !visitKey1.isEmpty() || !visitKey2.isEmpty();
    if (t.hasVisit) {
        t.visitKey1 = visitKey1;
        t.visitKey2 = visitKey2;
        t.visitDate = visitDate;
        // Kinds other than 2 become 1.
        t.visitKind = visitKind == 2 ? 2 : 1;
        t.visitNumber = visitNumber;
    }
    return t;
}

QWidget* ImporterParent()
{
    return QApplication::activeWindow();
}

} // namespace dv
