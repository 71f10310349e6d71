/*
 * Carries out the zoom, pan, rotate and rectangle commands on the main window's image view. A
 * button handler passes ButtonPressed first, then takes a factor from the arithmetic in ZoomMath,
 * tries it on the view, lets ResizeX fit the view to its pane, and shows and saves the result. The
 * mouse handlers share MouseMode, PanMode, PanDragging and RubberBanding on the form: a press sets
 * the drag state, moves use it and a release ends it. Toolbar1's VwPort button decides whether the
 * lists are folded, so handlers set it before they send kCmdViewPort.
 */
#include "viewer/Zoom.h"

#include "app/LogOn.h"
#include "app/SessionState.h"
#include "settings/Settings.h"
#include "viewer/frmMain.h"

#include <cfenv>
#include <cmath>
#include <limits>

namespace dv {

namespace {

// Asks the view for a factor; a refusal leaves the factor as it was.
bool TryZoom(ImageX& view, float factor)
{
    // The callers go on after a refusal: they still resize and show the view, and ZoomToRubberBand
    // uses the result to decide whether to scroll.
    try {
        view.SetZoomFactor(factor);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The factor is read back from the view instead of taken from the request, so after a refused zoom
// the old factor is shown and saved.
void ShowAndSaveZoom(ImageX& view)
{
    ShowZoomPercent();
    SaveZoomFactor(view.ZoomFactor());
}

// The common frame of the eight buttons: ResetIdle, act only when pressed,
// put the button back up.
bool ButtonPressed(PictureButton* button, bool pressed)
{
    // The idle count restarts before the tests, so a release, or a press without a view, counts as
    // user activity too.
    ResetIdle();
    if (!pressed || !MainForm || !MainForm->ImageX)
        return false;
    // Putting the button up may report another state change. That one arrives with pressed false
    // and ends at the test above.
    if (button)
        button->PutUp();
    return true;
}

bool ViewPortPressed(frmMain& form)
{
    return form.Toolbar1 && form.Toolbar1->IsPressed(QStringLiteral("VwPort"));
}

void SetViewPortPressed(frmMain& form, bool pressed)
{
    if (form.Toolbar1)
        form.Toolbar1->SetPressed(QStringLiteral("VwPort"), pressed);
}

double PaneWidthTwips(frmMain& form)
{
    // Widget width is in logical pixels, so the device pixel ratio comes in before the twips. A
    // pane 800 wide at ratio 1.5 has 1200 device pixels, which at 15 twips each make 18000.
    // Without BackPanel the view itself is measured.
    QWidget* pane = form.BackPanel ? static_cast<QWidget*>(form.BackPanel) : form.ImageX;
    return pane->width() * pane->devicePixelRatioF() * form.ImageX->TwipsPerPixelX();
}

double PaneHeightTwips(frmMain& form)
{
    QWidget* pane = form.BackPanel ? static_cast<QWidget*>(form.BackPanel) : form.ImageX;
    return pane->height() * pane->devicePixelRatioF() * form.ImageX->TwipsPerPixelY();
}

// Full width and full screen after their first step.
void FitWidth(frmMain& form)
{
    ImageX& view = *form.ImageX;
    // Repaints stay suspended until both the factor and the size are set, so the view is not drawn
    // with one new and the other old.
    view.SetRepaintSuspended(true);
    TryZoom(view, FullWidthFactor(PaneWidthTwips(form), view.ImageWidthTwips()));
    form.ResizeX();
    // c2Zoom2_Click and c2Zoom3_Click hide the view when they fold or unfold the lists, and this
    // is where it comes back.
    if (view.isHidden())
        view.show();
    view.SetRepaintSuspended(false);
    ShowAndSaveZoom(view);
}

// Zoom in, zoom out and zoom back: one factor, then the common ending.
void StepZoom(frmMain& form, float factor)
{
    ImageX& view = *form.ImageX;
    view.SetRepaintSuspended(true);
    TryZoom(view, factor);
    form.ResizeX();
    view.SetRepaintSuspended(false);
    ShowAndSaveZoom(view);
}

} // namespace

void ZoomTo(float factor)
{
    if (!MainForm || !MainForm->ImageX)
        return;
    ImageX& view = *MainForm->ImageX;
    // The same steps as StepZoom without the ending: the percent text and the saved factor stay as
    // they were, so a caller that wants them updated must do that itself.
    view.SetRepaintSuspended(true);
    TryZoom(view, factor);
    MainForm->ResizeX();
    view.SetRepaintSuspended(false);
}

void ZoomActualSize()
{
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX)
        return;
    // An image dpi of 0, or a ratio above kZoomMax, gives no factor, and the view then keeps the
    // one it has.
    const std::optional<float> f = ActualSizeFactor(GetImageDpi(), GetScreenDpi());
    if (f)
        TryZoom(*MainForm->ImageX, *f);
}

void ShowZoomPercent()
{
    if (!MainForm || !MainForm->ImageX)
        return;
    SetStatusText(kPanelZoom, ZoomPercentText(MainForm->ImageX->ZoomFactor()));
}

void ZoomToRubberBand()
{
    if (!MainForm || !MainForm->ImageX)
        return;
    frmMain& form = *MainForm;
    ImageX& view = *form.ImageX;
    // The band is taken down even without an image, so that none is left on the screen.
    if (!Session.ImageShown) {
        view.EndRubberBand();
        return;
    }
    // The band's corner and size are read while it is still up, before EndRubberBand. A band that
    // is too small counts as a click and changes nothing.
    const std::optional<RectZoom> rz =
        RectZoomFor(view.ZoomFactor(), view.RubberBandLeft(), view.RubberBandTop(), view.RubberBandWidth(),
                    view.RubberBandHeight(), view.ImageWidth(), view.ImageHeight());
    view.EndRubberBand();
    if (!rz)
        return;
    view.hide();
    // The factor before the zoom is needed for the step that ZoomBack takes off again. Going from
    // 0.5 to 2.0 stores 1.5. The new factor is read from the view, so the step is the one that
    // took effect.
    const float z0 = view.ZoomFactor();
    const bool zoomed = TryZoom(view, rz->factor);
    std::optional<int16_t> x, y;
    if (zoomed) {
        form.LastRectZoomStep = view.ZoomFactor() - z0;
        // The view gets its size before it is scrolled. The offsets are in pixels of the zoomed
        // image, hence the multiplication by the new factor.
        form.ResizeX();
        x = RectZoomOffset(rz->left, rz->factor);
        // If the left offset does not fit 16 bits, neither direction is scrolled. If only the top
        // one does not fit, the horizontal scroll stays.
        if (x) {
            view.SetScrollX(*x);
            y = RectZoomOffset(rz->top, rz->factor);
            if (y)
                view.SetScrollY(*y);
        }
    }
    // What was reached stays; only a full success shows and saves it.
    if (view.isHidden())
        view.show();
    if (zoomed && x && y)
        ShowAndSaveZoom(view);
}

void ZoomBack()
{
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX)
        return;
    // LastRectZoomStep is not cleared here, so each further right click takes the same step off
    // again until the lower limit is reached.
    StepZoom(*MainForm, ZoomBackFactor(MainForm->ImageX->ZoomFactor(), MainForm->LastRectZoomStep));
}

void c2ViewMode_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2ViewMode : nullptr, pressed))
        return;
    frmMain& form = *MainForm;
    // Mode 1 pans and mode 2 draws a zoom rectangle. A value other than 1 turns into 1.
    form.MouseMode = form.MouseMode == 1 ? 2 : 1;
    if (form.c2ViewMode) {
        // The mode is also the picture's index: CreateControls adds the pan picture first and the
        // rectangle picture second. With a null picture the button keeps its old one.
        const QPixmap picture = form.c2ImgList.Picture(form.MouseMode);
        if (!picture.isNull())
            form.c2ViewMode->SetPictures(picture, picture);
    }
    form.ImageX->SetMousePointer(form.MouseMode == 1 ? kPointerPan : kPointerDefault);
    // PanMode has to change together with MouseMode: ImageX_MouseDown tests both, while
    // ImageX_MouseUp goes by PanMode alone.
    form.PanMode = form.MouseMode == 1;
}

void c2Zoom100_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2Zoom100 : nullptr, pressed) || !Session.ImageShown)
        return;
    frmMain& form = *MainForm;
    ImageX& view = *form.ImageX;
    view.SetRepaintSuspended(true);
    ZoomActualSize();
    form.ResizeX();
    view.SetRepaintSuspended(false);
    ShowAndSaveZoom(view);
}

void c2ZoomMore_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2ZoomMore : nullptr, pressed) || !Session.ImageShown)
        return;
    StepZoom(*MainForm, ZoomInFactor(MainForm->ImageX->ZoomFactor()));
}

void c2ZoomLess_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2ZoomLess : nullptr, pressed) || !Session.ImageShown)
        return;
    StepZoom(*MainForm, ZoomOutFactor(MainForm->ImageX->ZoomFactor()));
}

void c2Zoom1_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2Zoom1 : nullptr, pressed) || !Session.ImageShown)
        return;
    frmMain& form = *MainForm;
    ImageX& view = *form.ImageX;
    // Whole page is shown beside the lists, so folded lists are opened first. SetViewPort reads
    // the button's state, which is why the button is changed before the command is sent.
    if (ViewPortPressed(form)) {
        SetViewPortPressed(form, false);
        form.DoCommand(kCmdViewPort);
        view.hide();
    }
    // Measured only now, because opening the lists has narrowed the pane.
    const float f =
        WholePageFactor(PaneWidthTwips(form), PaneHeightTwips(form), view.ImageWidthTwips(), view.ImageHeightTwips());
    view.SetRepaintSuspended(true);
    TryZoom(view, f);
    form.ResizeX();
    if (view.isHidden())
        view.show();
    view.SetRepaintSuspended(false);
    ShowAndSaveZoom(view);
}

void c2Zoom2_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2Zoom2 : nullptr, pressed) || !Session.ImageShown)
        return;
    frmMain& form = *MainForm;
    if (ViewPortPressed(form)) {
        SetViewPortPressed(form, false);
        form.DoCommand(kCmdViewPort);
        form.ImageX->hide();
    }
    FitWidth(form);
}

void c2Zoom3_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2Zoom3 : nullptr, pressed) || !Session.ImageShown)
        return;
    frmMain& form = *MainForm;
    // The reverse of c2Zoom2_Click: the lists are folded away first, so FitWidth then measures the
    // wider pane.
    if (!ViewPortPressed(form)) {
        SetViewPortPressed(form, true);
        form.DoCommand(kCmdViewPort);
        form.ImageX->hide();
    }
    FitWidth(form);
}

void c2Rotate_Click(bool pressed)
{
    if (!ButtonPressed(MainForm ? MainForm->c2Rotate : nullptr, pressed) || !Session.ImageShown)
        return;
    ImageX& view = *MainForm->ImageX;
    view.SetRepaintSuspended(true);
    try {
        view.Rotate(90.0);
        ++MainForm->ShownPageTurns; // prints and saves turn the page likewise
    } catch (const std::exception&) {
    }
    // The turned page is shown at actual size, also when the turn was refused. The turn counter
    // moves only after a successful Rotate.
    c2Zoom100_Click(true);
    view.SetRepaintSuspended(false);
}

void ImageX_MouseDown(int button, int, float x, float y)
{
    ResetIdle();
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX)
        return;
    frmMain& form = *MainForm;
    ImageX& view = *form.ImageX;
    if (form.MouseMode != 1) {
        if (button == kButtonRight) {
            ZoomBack();
        } else if (button == kButtonLeft) {
            // A band still up from before is ended first, so that just one is on the screen.
            view.EndRubberBand();
            view.StartRubberBand(
                QPoint(TwipsToPixels(x, view.TwipsPerPixelX()), TwipsToPixels(y, view.TwipsPerPixelY())));
            form.RubberBanding = true;
        }
    } else if (form.PanMode && button == kButtonLeft && !form.PanDragging) {
        // The drag is measured from move to move, so the press point is the first reference. A
        // left press during a running drag does not reset it.
        form.PanLastX = x;
        form.PanLastY = y;
        form.PanDragging = true;
        view.SetMousePointer(kPointerPanDrag);
    }
}

void ImageX_MouseMove(int, int, float x, float y)
{
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX)
        return;
    frmMain& form = *MainForm;
    ImageX& view = *form.ImageX;
    if (form.PanDragging) {
        // The scroll offset moves against the pointer, so the image follows the hand. At 15 twips
        // a pixel, an offset of 100 and a move 150 twips to the right give (1500 - 150) / 15 = 90.
        const double dx = double(x) - form.PanLastX;
        const double dy = double(y) - form.PanLastY;
        form.PanLastX = x;
        form.PanLastY = y;
        view.SetScrollX(TwipsToPixels(view.ScrollX() * view.TwipsPerPixelX() - dx, view.TwipsPerPixelX()));
        view.SetScrollY(TwipsToPixels(view.ScrollY() * view.TwipsPerPixelY() - dy, view.TwipsPerPixelY()));
    } else if (form.RubberBanding) {
        view.MoveRubberBand(QPoint(TwipsToPixels(x, view.TwipsPerPixelX()), TwipsToPixels(y, view.TwipsPerPixelY())));
    }
}

void ImageX_MouseUp(int button, int, float, float)
{
    if (!Session.ImageShown || !MainForm || !MainForm->ImageX)
        return;
    frmMain& form = *MainForm;
    // In pan mode only the left button's release ends the drag. With a rectangle, the flag is
    // cleared before the zoom runs, so later moves no longer stretch the band.
    if (form.PanMode) {
        if (button == kButtonLeft) {
            form.ImageX->SetMousePointer(kPointerPan);
            form.PanDragging = false;
        }
    } else if (form.RubberBanding) {
        form.RubberBanding = false;
        ZoomToRubberBand();
    }
}

const T2ButtonInfo* T2Buttons()
{
    // The table is built at the first call and lives to the end of the program, so the returned
    // pointer stays valid. Row order, names and left positions match the MakeViewButton calls in
    // frmMain::CreateControls and must change together with them.
    static const T2ButtonInfo buttons[] = {
        {"c2ViewMode", 0, QStringLiteral("Pan/Zoom Mode")},
        {"c2Zoom100", 420, QStringLiteral("Zoom ขนาดเท่าของจริง - KeyPad 4")},
        {"c2ZoomMore", 750, QStringLiteral("Zoom ขยาย - เครื่องหมาย +")},
        {"c2ZoomLess", 1080, QStringLiteral("Zoom ย่อ - เครื่องหมาย -")},
        {"c2Zoom1", 1500, QStringLiteral("ดูทั้งหน้า - KeyPad 1")},
        {"c2Zoom2", 1830, QStringLiteral("ดูเต็มความกว้าง - KeyPad 2")},
        {"c2Zoom3", 2160, QStringLiteral("ดูเต็มจอ - KeyPad 3")},
        {"c2Rotate", 2580, QStringLiteral("หมุนภาพ")},
    };
    return buttons;
}

} // namespace dv
