#include "viewer/Wiring.h"

#include "documents/DeleteDocuments.h"
#include "documents/Import.h"
#include "viewer/frmMain.h"

#include <QTimer>

namespace dv {

void WireDocuments(frmMain& form)
{
    WireDeleting(form);
    if (form.tmr_Async) {
        form.tmr_Async->setSingleShot(true);
        form.tmr_Async->setInterval(20);
        QObject::connect(form.tmr_Async, &QTimer::timeout, &form, &tmr_Async_Timer);
    }
}

} // namespace dv
