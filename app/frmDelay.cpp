/*
 * Shows a small borderless window that closes itself after a set time. ShowPause sets the interval
 * and runs the window modally; showing it centres it and starts the one-shot timer, whose tick
 * accepts the dialog and so ends the modal loop. The interval must therefore be set before the
 * window is shown.
 */
#include "app/frmDelay.h"

#include "app/PictureButton.h"
#include "viewer/Twips.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

namespace dv {

namespace {

// A twip is 1/1440 inch, so at 96 dots per inch these are 240, 120 and 67 pixels.
constexpr int kDesignWidthTwips = 3600;
constexpr int kDesignHeightTwips = 1800;
constexpr int kBackPanelHeightTwips = 1005;

} // namespace

frmDelay::frmDelay(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmDelay"));
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setModal(true);
    resize(TwipsToPixelsX(kDesignWidthTwips), TwipsToPixelsY(kDesignHeightTwips));

    BackPanel = new QFrame(this);
    BackPanel->setObjectName(QStringLiteral("BackPanel"));
    BackPanel->setFrameShape(QFrame::Panel);
    BackPanel->setFrameShadow(QFrame::Raised);
    BackPanel->setLineWidth(2);
    BackPanel->setGeometry(0, 0, width(), TwipsToPixelsY(kBackPanelHeightTwips));

    // Leaves 8 pixels free on each side: a panel of 240 by 67 gives a lamp of 224 by 51, placed at
    // (8, 8).
    const QSize lamp(BackPanel->width() - 16, BackPanel->height() - 16);
    FlashLight = new PictureButton(BackPanel);
    FlashLight->setObjectName(QStringLiteral("FlashLight"));
    FlashLight->SetPictures(
        DrawButtonPicture(QStringLiteral("Please wait"), ButtonGlyph::Lamp, QColor(255, 190, 0), false, lamp),
        DrawButtonPicture(QStringLiteral("Please wait"), ButtonGlyph::Lamp, QColor(255, 190, 0), true, lamp));
    FlashLight->setFocusPolicy(Qt::NoFocus);
    FlashLight->setGeometry(8, 8, lamp.width(), lamp.height());

    // Loaded: the window is as high as its panel.
    setFixedSize(width(), BackPanel->height());

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &frmDelay::Timer1_Timer);
}

void frmDelay::showEvent(QShowEvent* event)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // A new QTimer has the interval 0, which here means that none was given. Zero or less passed
    // to ShowPause ends up as 1000 ms too.
    if (Timer1->interval() <= 0)
        Timer1->setInterval(1000);
    Timer1->start();
    QDialog::showEvent(event);
}

void frmDelay::keyPressEvent(QKeyEvent* event)
{
    // The pause cannot be cut short by a key: it ends with its timer.
    event->accept();
}

void frmDelay::Timer1_Timer()
{
    Timer1->stop();
    accept();
}

void ShowPause(int intervalMs)
{
    frmDelay pause(QApplication::activeWindow());
    pause.Timer1->setInterval(intervalMs);
    // Runs its own event loop, so timers and repaints go on while the caller waits; `pause` is on
    // the stack and goes when this returns.
    pause.exec();
}

} // namespace dv
