/*
 * Thin helpers over Qt's event processing, override cursor and window closing; the Show versions
 * change the pointer first and then run pending events.
 */
#include "app/Ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

namespace dv {

void DoEvents()
{
    QCoreApplication::processEvents();
}

void SetWaitCursor()
{
    if (!QApplication::overrideCursor())
        QApplication::setOverrideCursor(Qt::WaitCursor);
}

void SetNormalCursor()
{
    // Qt stacks override cursors, so a single restore could leave an earlier one showing.
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

void ShowWaitCursor()
{
    SetWaitCursor();
    DoEvents();
}

void ShowNormalCursor()
{
    SetNormalCursor();
    DoEvents();
}

void UnloadFormQuietly(QWidget* form)
{
    if (!form)
        return;
    form->close();
    form->deleteLater();
}

} // namespace dv
