// Zoom, pan and rotate: the saved factor, the eight buttons and the mouse on
// a real main window with a real page in its image view (the arithmetic is in
// tst_zoommath).

#include "../app/MainWindowTestUtil.h"

#include "app/SessionState.h"
#include "settings/Settings.h"
#include "viewer/ImageX.h"
#include "viewer/Zoom.h"
#include "viewer/frmMain.h"

#include <QtTest>
#include <cmath>

using namespace dv;
using namespace dv::test;

namespace {

// Builds a 1-bit page, white with a one-pixel black line on every 16th row, so a 40 x 30 page has
// lines at rows 0 and 16. The pixel values are indexes into the two-entry colour table: 0 is
// white, 1 is black.
QImage Page(int w, int h)
{
    QImage img(w, h, QImage::Format_Mono);
    img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    img.fill(0);
    for (int y = 0; y < h; y += 16)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, 1);
    return img;
}

} // namespace

// A slot that creates a Window gets its own frmMain with cleared settings and session, so it does
// not depend on what ran before it. Some slots call the button handlers directly, others send real
// mouse and key events. Results are read back from the view, the form, the status panel and the
// settings.
class TestZoom : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The factor is stored as text with two decimals: 0.2437 is written as 0.24 and comes back as
    // 0.24, while 10 is padded to 10.00.
    void savedFactorRoundTrips_data()
    {
        QTest::addColumn<float>("factor");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<float>("restored");
        QTest::newRow("0.2437 as 0.24") << 0.2437f << QStringLiteral("0.24") << 0.24f;
        QTest::newRow("10") << 10.0f << QStringLiteral("10.00") << 10.0f;
        QTest::newRow("1.25") << 1.25f << QStringLiteral("1.25") << 1.25f;
    }
    void savedFactorRoundTrips()
    {
        QFETCH(float, factor);
        QFETCH(QString, stored);
        QFETCH(float, restored);
        ClearSettings();
        SaveZoomFactor(factor);
        QCOMPARE(GetSetting(kSecUserScreen, QStringLiteral("Zoom Factor")), stored);
        QCOMPARE(GetZoomFactor(), restored);
    }

    void buttonsHaveTheirTooltips()
    {
        Window w;
        const QList<std::pair<PictureButton*, QString>> buttons = {
            {w.form->c2ViewMode, QStringLiteral("Pan/Zoom Mode")},
            {w.form->c2Zoom100, QStringLiteral("Zoom ขนาดเท่าของจริง - KeyPad 4")},
            {w.form->c2ZoomMore, QStringLiteral("Zoom ขยาย - เครื่องหมาย +")},
            {w.form->c2ZoomLess, QStringLiteral("Zoom ย่อ - เครื่องหมาย -")},
            {w.form->c2Zoom1, QStringLiteral("ดูทั้งหน้า - KeyPad 1")},
            {w.form->c2Zoom2, QStringLiteral("ดูเต็มความกว้าง - KeyPad 2")},
            {w.form->c2Zoom3, QStringLiteral("ดูเต็มจอ - KeyPad 3")},
            {w.form->c2Rotate, QStringLiteral("หมุนภาพ")},
        };
        // QCOMPARE returns from the slot on a mismatch, so the first wrong tooltip ends the loop.
        for (const auto& [button, tip] : buttons)
            QCOMPARE(button->toolTip(), tip);
    }

    // A real click on the zoom-in button steps, pops the button back up,
    // shows and saves the factor.
    void zoomInButtonClick()
    {
        Window w;
        w.Show(Page(2480, 3508), 1.0f);
        QTest::mouseClick(w.form->c2ZoomMore, Qt::LeftButton);
        QCOMPARE(w.view()->ZoomFactor(), 1.05f);
        QVERIFY(!w.form->c2ZoomMore->Value());
        QCOMPARE(StatusText(kPanelZoom), QStringLiteral("105%"));
        QCOMPARE(GetSetting(kSecUserScreen, QStringLiteral("Zoom Factor")), QStringLiteral("1.05"));
        // A command that suspends repainting has to resume it before it returns, or the view would
        // go on showing the old picture.
        QVERIFY(!w.view()->RepaintSuspended());
    }

    // The handlers are called directly, so it is their own check of the session state that is
    // tested, not whether a button is enabled.
    void zoomButtonsDoNothingWithoutImage()
    {
        Window w;
        w.view()->SetZoomFactor(1.0f);
        Session.ImageShown = false;
        for (auto handler : {c2ZoomMore_Click, c2ZoomLess_Click, c2Zoom1_Click, c2Zoom2_Click, c2Zoom3_Click,
                             c2Zoom100_Click, c2Rotate_Click})
            handler(true);
        QCOMPARE(w.view()->ZoomFactor(), 1.0f);
        // An empty value shows that no handler saved a factor. This relies on Window clearing the
        // settings again after the form is shown.
        QVERIFY(GetSetting(kSecUserScreen, QStringLiteral("Zoom Factor")).isEmpty());
        // The mouse-mode button still switches.
        c2ViewMode_Click(true);
        // Mode 2 marks rectangles and mode 1 pans. A fresh form starts in mode 1, so one call
        // switches to rectangles and the next one back; PanMode and the pointer shape must follow.
        QCOMPARE(w.form->MouseMode, 2);
        QVERIFY(!w.form->PanMode);
        QCOMPARE(w.view()->MousePointer(), kPointerDefault);
        c2ViewMode_Click(true);
        QCOMPARE(w.form->MouseMode, 1);
        QCOMPARE(w.view()->MousePointer(), kPointerPan);
    }

    // Actual size is screen DPI divided by image DPI. With cleared settings the defaults give 72 /
    // 300 = 0.24; the second half sets 200 / 10 = 20, which is above the limit of 10 and refused.
    void actualSizeAndRefusedQuotient()
    {
        Window w;
        w.Show(Page(2480, 3508), 1.0f);
        c2Zoom100_Click(true);
        QCOMPARE(w.view()->ZoomFactor(), 0.24f);
        QCOMPARE(StatusText(kPanelZoom), QStringLiteral("24%"));
        SaveSetting(kSecUserScreen, QStringLiteral("Image DPI"), QStringLiteral("10"));
        SaveSetting(kSecUserScreen, QStringLiteral("Screen DPI"), QStringLiteral("200"));
        // A factor other than the 0.24 reached above, and an emptied panel, make sure that the
        // checks below see the effect of the second click. A refused quotient keeps 1.5 but still
        // shows and saves it.
        w.view()->SetZoomFactor(1.5f);
        SetStatusText(kPanelZoom, QString());
        c2Zoom100_Click(true);
        QCOMPARE(w.view()->ZoomFactor(), 1.5f);
        QCOMPARE(StatusText(kPanelZoom), QStringLiteral("150%"));
        QCOMPARE(GetSetting(kSecUserScreen, QStringLiteral("Zoom Factor")), QStringLiteral("1.50"));
    }

    // The 40 x 30 page would fit the pane at more than 1, but fitting the whole page does not
    // enlarge: the factor drops from 3 to 1.
    void wholePageOfSmallImageIsOne()
    {
        Window w;
        w.Show(Page(40, 30), 3.0f);
        c2Zoom1_Click(true);
        QCOMPARE(w.view()->ZoomFactor(), 1.0f);
        QVERIFY(w.view()->isVisible());
    }

    void wholePageFitsLargePage()
    {
        Window w;
        w.Show(Page(2480, 3508), 1.0f);
        c2Zoom1_Click(true);
        const double tx = w.view()->TwipsPerPixelX(), ty = w.view()->TwipsPerPixelY();
        // The smaller of the two ratios makes both sides fit. Pane pixels are turned into twips
        // first, because the image size is in twips. The cap at 1 is left out here, so this needs
        // a page larger than the pane.
        const float expected = float(std::min(w.form->BackPanel->width() * tx / w.view()->ImageWidthTwips(),
                                              w.form->BackPanel->height() * ty / w.view()->ImageHeightTwips()));
        QCOMPARE(w.view()->ZoomFactor(), expected);
    }

    // Rotating swaps width and height and drops the previous factor of 2 for the actual size, 0.24
    // with the default resolutions.
    void rotateEndsAtActualSize()
    {
        Window w;
        w.Show(Page(300, 100), 2.0f);
        c2Rotate_Click(true);
        QCOMPARE(int(w.view()->ImageWidth()), 100);
        QCOMPARE(int(w.view()->ImageHeight()), 300);
        QCOMPARE(w.view()->ZoomFactor(), 0.24f);
        QVERIFY(!w.view()->RepaintSuspended());
    }

    // Dragging in pan mode moves the picture with the pointer.
    void panDragFollowsPointer()
    {
        Window w;
        w.Show(Page(2480, 3508), 1.0f);
        ImageX* v = w.view();
        // Starting away from the edge leaves room to scroll. The pointer then goes 30 left and 40
        // up, and the offsets grow by the same amounts, to 530 and 540.
        v->SetScrollX(500);
        v->SetScrollY(500);
        QWidget* vp = v->viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(100, 100));
        QVERIFY(w.form->PanDragging);
        QCOMPARE(v->MousePointer(), kPointerPanDrag);
        // A move with the button held has no button of its own but lists the left one among the
        // pressed buttons, so the event is built by hand with both values.
        QMouseEvent move(QEvent::MouseMove, QPointF(70, 60), vp->mapToGlobal(QPointF(70, 60)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
        QCOMPARE(v->ScrollX(), 530);
        QCOMPARE(v->ScrollY(), 540);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(70, 60));
        QVERIFY(!w.form->PanDragging);
        QCOMPARE(v->MousePointer(), kPointerPan);
    }

    // A rectangle marked with the mouse fills the view; a right click steps
    // back by what it gained.
    void rectangleZoomAndBack()
    {
        Window w;
        w.Show(Page(2480, 3508), 0.5f);
        c2ViewMode_Click(true);
        ImageX* v = w.view();
        QWidget* vp = v->viewport();
        // With no scrolling, a view position divided by the zoom is the image position: (10, 20)
        // at 0.5 is image pixel (20, 40), which must end up in the top left corner at factor 5.
        v->SetScrollX(0);
        v->SetScrollY(0);
        QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(10, 20));
        QVERIFY(w.form->RubberBanding);
        QMouseEvent move(QEvent::MouseMove, QPointF(10 + 124, 20 + 50), vp->mapToGlobal(QPointF(134, 70)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(134, 70));
        QVERIFY(!w.form->RubberBanding);
        // 248 of 2480 image pixels wide (a tenth): 0.5 / 0.1 = 5, the cap.
        QCOMPARE(v->ZoomFactor(), 5.0f);
        // The step is the gain, 5 - 0.5 = 4.5, and the right click subtracts it.
        QCOMPARE(w.form->LastRectZoomStep, 4.5f);
        QCOMPARE(v->ScrollX(), 20 * 5);
        QCOMPARE(v->ScrollY(), 40 * 5);
        QCOMPARE(StatusText(kPanelZoom), QStringLiteral("500%"));
        QVERIFY(v->isVisible());

        QTest::mouseClick(vp, Qt::RightButton, {}, QPoint(50, 50));
        QCOMPARE(v->ZoomFactor(), 0.5f);
        // The step is not used up by the first right click: 0.5 - 4.5 is negative, so the second
        // one stops at the lower limit 0.1.
        QTest::mouseClick(vp, Qt::RightButton, {}, QPoint(50, 50));
        QCOMPARE(v->ZoomFactor(), 0.1f);
    }

    // The window's keys reach the same commands as the buttons.
    void keysRunTheButtons()
    {
        Window w;
        w.Show(Page(2480, 3508), 1.0f);
        w.form->activateWindow();
        w.view()->setFocus();
        // Activation and focus arrive through the event loop, so the test waits for the form to
        // notice them before it sends keys.
        QTRY_VERIFY(w.form->ImageViewFocused);
        QTest::keyClick(w.view(), Qt::Key_Plus, Qt::KeypadModifier);
        QCOMPARE(w.view()->ZoomFactor(), 1.05f);
        QTest::keyClick(w.view(), Qt::Key_Minus, Qt::KeypadModifier);
        QCOMPARE(w.view()->ZoomFactor(), 1.0f);
        // Sent without the keypad modifier, unlike plus and minus above, and still runs the
        // actual-size command.
        QTest::keyClick(w.view(), Qt::Key_4);
        QCOMPARE(w.view()->ZoomFactor(), 0.24f);
        QCOMPARE(StatusText(kPanelZoom), QStringLiteral("24%"));
    }

    // Press and release at the same point give an empty rectangle, which counts as a click: no
    // zoom, and the rubber band is gone afterwards.
    void clickInRectangleModeChangesNothing()
    {
        Window w;
        w.Show(Page(2480, 3508), 1.0f);
        c2ViewMode_Click(true);
        QTest::mouseClick(w.view()->viewport(), Qt::LeftButton, {}, QPoint(40, 40));
        QCOMPARE(w.view()->ZoomFactor(), 1.0f);
        QVERIFY(!w.view()->RubberBandActive());
    }

private:
    // Owns the form for one test. The raw pointers from view() and the form's members are valid
    // until the Window goes out of scope.
    struct Window {
        Window()
        {
            // Both are cleared before the form is created, so that it cannot pick up the state of
            // an earlier test.
            ClearSettings();
            ClearSession();
            form = std::make_unique<frmMain>();
            form->resize(1000, 700);
            form->show();
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
            ClearSettings(); // window load may write; start each test clean
        }
        ~Window()
        {
            // The flag is global and outlives the form, so it is reset before the form and its
            // image view are destroyed.
            Session.ImageShown = false;
            form.reset();
        }
        ImageX* view() const { return form->ImageX; }
        // Puts a page on view without the normal open command. The factor is set on the view
        // directly and not saved, and ResizeX runs last, once image, factor and session flag
        // agree.
        void Show(const QImage& page, float zoom)
        {
            form->ImageX->SetImage(page, QStringLiteral("page.tif"));
            form->ImageX->SetZoomFactor(zoom);
            Session.ImageShown = true;
            form->ResizeX();
        }
        std::unique_ptr<frmMain> form;
    };
};

QTEST_MAIN(TestZoom)
#include "tst_zoom.moc"
