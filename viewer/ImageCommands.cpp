/*
 * Carries out the File and Workstation Settings menu commands on the page shown in the main
 * window. Each handler first calls ResetIdle, then returns early when the window or, for the File
 * commands, a shown image is missing. Saving, printing and the settings dialogs run inside
 * WithIdleTimerOff; copying runs without it, in its own try block.
 */
#include "viewer/ImageCommands.h"

#include "app/LogOn.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "components/ImagePrinter.h"
#include "components/ImageSaver.h"
#include "settings/frmBackColor.h"
#include "settings/frmIDisplay.h"
#include "settings/frmPrinterSet.h"
#include "viewer/frmMain.h"

#include <QTimer>

namespace dv {

namespace {

// The automatic log-off cannot fire while a component or dialog runs.
template <typename F> void WithIdleTimerOff(frmMain& form, F&& body)
{
    if (form.tmrALogOff)
        form.tmrALogOff->stop();
    try {
        body();
    } catch (...) {
        // A failing component must not end the client.
    }
    // Reached after a throw too, since the catch above swallows it; start() begins a full new
    // interval.
    if (form.tmrALogOff)
        form.tmrALogOff->start();
}

} // namespace

void mnuFileCopy_Click()
{
    ResetIdle();
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX) {
        Beep();
        return;
    }
    // CopyToClipboard throws when there is no image or it is too large; RecordImageUse is then
    // skipped, so a failed copy is not recorded.
    try {
        MainForm->ImageX->CopyToClipboard();
        RecordImageUse(QStringLiteral("copy"), QString());
    } catch (...) {
    }
}

void mnuFileSaveImage_Click()
{
    ResetIdle();
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX)
        return;
    WithIdleTimerOff(*MainForm, [] {
        ImageSaver saver;
        saver.SaveImage(*MainForm->ImageX);
    });
}

void mnuFilePrint_Click()
{
    ResetIdle();
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX)
        return;
    WithIdleTimerOff(*MainForm, [] {
        ImagePrinter printer;
        printer.PrintImage(*MainForm->ImageX);
    });
}

void mnuConfigBackGround_Click()
{
    ResetIdle();
    if (!MainForm)
        return;
    WithIdleTimerOff(*MainForm, [] {
        frmBackColor dialog(MainForm);
        dialog.exec();
    });
}

void mnuConfigPrinter_Click()
{
    ResetIdle();
    if (!MainForm)
        return;
    WithIdleTimerOff(*MainForm, [] {
        frmPrinterSet dialog(MainForm);
        dialog.exec();
    });
}

void mnuConfigIDisplay_Click()
{
    ResetIdle();
    if (!MainForm)
        return;
    WithIdleTimerOff(*MainForm, [] {
        frmIDisplay dialog(MainForm);
        dialog.exec();
    });
}

} // namespace dv
