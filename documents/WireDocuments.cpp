#include "viewer/Wiring.h"

#include "documents/DeleteDocuments.h"
#include "documents/DocumentView.h"
#include "documents/Import.h"
#include "documents/ReadNode.h"
#include "search/VisitList.h"
#include "viewer/frmMain.h"

#include <QTimer>

namespace dv {

void WireDocuments(frmMain& form)
{
    // A visit click reads that visit; it counts as user activity.
    QObject::connect(form.List2, &ListBarWidget::ItemClick, &form, [&form](int group, int position) {
        form.MenuCommand(false, [group, position] {
            int16_t g = static_cast<int16_t>(group);
            int16_t i = static_cast<int16_t>(position);
            ReadNode(g, i);
        });
    });
    // A new visit list empties the previous visit's documents.
    SearchView.ClearDocumentList = &ClearDocumentList;
    WireDeleting(form);
    if (form.tmr_Async) {
        form.tmr_Async->setSingleShot(true);
        form.tmr_Async->setInterval(20);
        QObject::connect(form.tmr_Async, &QTimer::timeout, &form, &tmr_Async_Timer);
    }
}

} // namespace dv
