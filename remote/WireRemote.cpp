/*
 * Connects the remote commands to the main window: WireRemote hands the form its socket object and
 * hooks up the settings menu, while the other functions pass changes on to the status bar and
 * toolbar.
 */
#include "remote/RemoteListener.h"
#include "remote/RemoteWindow.h"
#include "settings/frmCWS.h"
#include "viewer/Wiring.h"
#include "viewer/frmMain.h"

#include <QAction>

namespace dv {

namespace {
constexpr int kSearchButton = 1;
constexpr int kNewDocButton = 2;
constexpr int kNewObjectButton = 3;
} // namespace

void WireRemote(frmMain& form)
{
    form.WSock = RemoteSocketObject();
    if (form.mnuConfigCW) {
        // The form is also the connection's context object, so the connection ends with the form
        // that the lambda captures by reference.
        QObject::connect(form.mnuConfigCW, &QAction::triggered, &form,
                         [&form] { form.MenuCommand(true, [&form] { ShowWorkstationSettings(&form); }); });
    }
}

void ShowRemoteUserName(const QString& text)
{
    SetStatusText(kPanelUser, text);
}

void EnableRemoteSearchButton(bool enabled)
{
    if (MainForm && MainForm->Toolbar1)
        MainForm->Toolbar1->SetEnabled(kSearchButton, enabled);
}

void EnableRemoteAddButtons(bool enabled)
{
    if (MainForm && MainForm->Toolbar1) {
        MainForm->Toolbar1->SetEnabled(kNewDocButton, enabled);
        MainForm->Toolbar1->SetEnabled(kNewObjectButton, enabled);
    }
}

} // namespace dv
