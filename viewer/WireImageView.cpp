/*
 * Connects the image view's buttons, mouse signals, document lists, linked object and image menus
 * to free handler functions. WireImageView takes controls that the window has already created and
 * skips those that are null, apart from OLE1, which it creates when missing. Button and mouse-up
 * handlers run under a FocusKeeper, because they may hide and show widgets that hold the focus.
 */
#include "viewer/Wiring.h"

#include "components/ObjectContainer.h"
#include "documents/OpenDocument.h"
#include "viewer/ImageCommands.h"
#include "viewer/Zoom.h"
#include "viewer/frmMain.h"

#include <QAction>

namespace dv {

namespace {

void WireButton(PictureButton* button, int index, void (*handler)(bool))
{
    if (!button)
        return;
    // The index is both the place on the strip and the row in T2Buttons(), so it must stay within
    // 0 to 7 and follow that table's order.
    button->setToolTip(T2Buttons()[index].toolTip);
    // The zoom commands hide and show the view and the lists; the focus
    // stays where it was.
    QObject::connect(button, &PictureButton::stateChanged, button, [handler](bool pressed) {
        const FocusKeeper focus;
        handler(pressed);
    });
}

void WireAction(QAction* action, void (*handler)())
{
    // The action is also the connection's context object, so the connection ends when the action
    // is destroyed.
    if (action)
        QObject::connect(action, &QAction::triggered, action, [handler] { handler(); });
}

} // namespace

void WireImageView(frmMain& form)
{
    WireButton(form.c2ViewMode, 0, c2ViewMode_Click);
    WireButton(form.c2Zoom100, 1, c2Zoom100_Click);
    WireButton(form.c2ZoomMore, 2, c2ZoomMore_Click);
    WireButton(form.c2ZoomLess, 3, c2ZoomLess_Click);
    WireButton(form.c2Zoom1, 4, c2Zoom1_Click);
    WireButton(form.c2Zoom2, 5, c2Zoom2_Click);
    WireButton(form.c2Zoom3, 6, c2Zoom3_Click);
    WireButton(form.c2Rotate, 7, c2Rotate_Click);

    if (form.ImageX) {
        // The view is its own context object here, so these connections end with it.
        QObject::connect(form.ImageX, &ImageX::MouseDown, form.ImageX, ImageX_MouseDown);
        QObject::connect(form.ImageX, &ImageX::MouseMove, form.ImageX, ImageX_MouseMove);
        QObject::connect(form.ImageX, &ImageX::MouseUp, form.ImageX, [](int button, int shift, float x, float y) {
            const FocusKeeper focus; // the rectangle zoom hides the view meanwhile
            ImageX_MouseUp(button, shift, x, y);
        });
        // Pan mode at load.
        form.ImageX->SetMousePointer(form.MouseMode == 1 ? kPointerPan : kPointerDefault);
    }
    if (form.ListBar) {
        QObject::connect(form.ListBar, &ListBarWidget::ItemClick, form.ListBar, ListBar_ItemClick);
        QObject::connect(form.ListBar, &ListBarWidget::ItemHover, form.ListBar, ListBar_ItemHover);
    }
    // An existing container is kept and gets no second Updated connection. The form is the parent
    // of a new one and deletes it.
    if (!form.OLE1) {
        form.OLE1 = new ObjectContainer(&form);
        QObject::connect(form.OLE1, &ObjectContainer::Updated, &form, [](int) { OLE1_Updated(); });
    }

    WireAction(form.mnuFileCopy, mnuFileCopy_Click);
    WireAction(form.mnuFileSaveImage, mnuFileSaveImage_Click);
    WireAction(form.mnuFilePrint, mnuFilePrint_Click);
    WireAction(form.mnuConfigBackGround, mnuConfigBackGround_Click);
    WireAction(form.mnuConfigPrinter, mnuConfigPrinter_Click);
    WireAction(form.mnuConfigIDisplay, mnuConfigIDisplay_Click);
}

} // namespace dv
