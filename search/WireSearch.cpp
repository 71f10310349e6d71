#include "documents/ReadNode.h"
#include "viewer/Wiring.h"
#include "viewer/frmMain.h"

namespace dv {

void WireSearch(frmMain& form)
{
    // A visit click reads that visit; it counts as user activity.
    QObject::connect(form.List2, &ListBarWidget::ItemClick, &form, [&form](int group, int position) {
        form.MenuCommand(false, [group, position] {
            int16_t g = static_cast<int16_t>(group);
            int16_t i = static_cast<int16_t>(position);
            ReadNode(g, i);
        });
    });
}

} // namespace dv
