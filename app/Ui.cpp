#include "app/Ui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

namespace dv {

void DoEvents()
{
    QCoreApplication::processEvents();
}

void ShowWaitCursor()
{
    if (!QApplication::overrideCursor())
        QApplication::setOverrideCursor(Qt::WaitCursor);
    DoEvents();
}

void ShowNormalCursor()
{
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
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
