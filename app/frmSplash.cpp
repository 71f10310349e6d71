/*
 * Draws the title picture and shows it in a borderless window at start-up, as the about box and at
 * exit. The picture only reports clicks and the end of its display time; the window decides
 * whether to close. Its three uses differ in StayOpen, DisplayTime and whether the call waits.
 * Both settings belong before the window is shown, because showing it starts the timer. A closed
 * window deletes itself, and the pointer to the loaded one then turns null.
 */
#include "app/frmSplash.h"

#include "app/MsgBox.h"
#include "app/Ui.h"
#include "viewer/Twips.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTimer>

namespace dv {

namespace {

// Does not own the window; QPointer resets itself when the window is destroyed, so LoadedSplash()
// gives null and not a dangling pointer.
QPointer<frmSplash> loadedSplash;

// One sheet of the page motif: a page with a folded corner and text lines.
void DrawPage(QPainter& p, const QRectF& page, const QColor& paper, bool withPicture)
{
    // All measures are shares of the page, so the drawing scales. A page 100 wide has a fold of 22
    // and a margin of 12.
    const qreal fold = page.width() * 0.22;
    QPainterPath outline;
    outline.moveTo(page.topLeft());
    outline.lineTo(page.right() - fold, page.top());
    outline.lineTo(page.right(), page.top() + fold);
    outline.lineTo(page.bottomRight());
    outline.lineTo(page.bottomLeft());
    outline.closeSubpath();
    p.setPen(QPen(QColor(40, 60, 80), 1.5));
    p.setBrush(paper);
    p.drawPath(outline);

    // The turned-down flap fills the cut-off corner in a darker shade of the same paper.
    QPainterPath corner;
    corner.moveTo(page.right() - fold, page.top());
    corner.lineTo(page.right() - fold, page.top() + fold);
    corner.lineTo(page.right(), page.top() + fold);
    corner.closeSubpath();
    p.setBrush(paper.darker(115));
    p.drawPath(corner);

    const qreal margin = page.width() * 0.12;
    qreal y = page.top() + fold + margin * 0.5;
    if (withPicture) {
        const QRectF picture(page.left() + margin, y, page.width() - 2 * margin, page.height() * 0.32);
        QLinearGradient sky(picture.topLeft(), picture.bottomLeft());
        sky.setColorAt(0, QColor(150, 200, 230));
        sky.setColorAt(1, QColor(230, 240, 250));
        p.setPen(Qt::NoPen);
        p.setBrush(sky);
        p.drawRect(picture);
        QPainterPath hill;
        hill.moveTo(picture.bottomLeft());
        hill.cubicTo(picture.left() + picture.width() * 0.3, picture.top() + picture.height() * 0.3,
                     picture.left() + picture.width() * 0.6, picture.bottom(), picture.right(),
                     picture.top() + picture.height() * 0.5);
        hill.lineTo(picture.bottomRight());
        hill.closeSubpath();
        p.setBrush(QColor(70, 140, 110));
        p.drawPath(hill);
        // The text lines begin below the picture instead of below the fold.
        y = picture.bottom() + margin * 0.6;
    }
    p.setPen(QPen(QColor(120, 135, 150), page.height() * 0.025, Qt::SolidLine, Qt::RoundCap));
    const qreal step = page.height() * 0.075;
    // Lines fill what is left above the bottom margin, and every third one is a quarter page
    // shorter, like the end of a paragraph. A page of 100 by 135 gets ten lines from y = 28, or
    // five from about y = 78 when it has a picture.
    for (int i = 0; y < page.bottom() - margin; ++i, y += step) {
        const qreal right = page.right() - margin - (i % 3 == 2 ? page.width() * 0.25 : 0);
        p.drawLine(QPointF(page.left() + margin, y), QPointF(right, y));
    }
}

} // namespace

SplashPicture::SplashPicture(QWidget* parent) : QWidget(parent), timer_(new QTimer(this))
{
    setObjectName(QStringLiteral("Splash1"));
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &SplashPicture::DisplayEnded);
}

void SplashPicture::Start()
{
    // Showing the window again starts the time afresh. With a DisplayTime of zero or less the
    // timer stays stopped and DisplayEnded is not sent by it.
    timer_->stop();
    if (DisplayTime > 0)
        timer_->start(DisplayTime);
}

void SplashPicture::mousePressEvent(QMouseEvent*)
{
    Q_EMIT Dismissed();
}

void SplashPicture::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF area = rect();

    QLinearGradient back(area.topLeft(), area.bottomRight());
    back.setColorAt(0, QColor(18, 72, 110));
    back.setColorAt(1, QColor(12, 120, 128));
    p.fillRect(area, back);

    // Three fanned pages on the left half.
    const qreal pageW = area.width() * 0.26;
    const qreal pageH = pageW * 1.35;
    const QPointF centre(area.width() * 0.3, area.height() * 0.46);
    // Painted in this order, so the last sheet, white and with the picture, lies on top of the
    // other two.
    const struct {
        qreal angle;
        QColor paper;
        bool picture;
    } sheets[] = {{-14, QColor(225, 230, 235), false}, {-5, QColor(238, 241, 244), false}, {6, Qt::white, true}};
    for (const auto& sheet : sheets) {
        // Saving and restoring undoes the shift and turn; otherwise each sheet would add its own
        // to those before it.
        p.save();
        p.translate(centre);
        p.rotate(sheet.angle);
        // Centred on the origin because rotate() turns about the origin, which translate() has
        // moved to the middle of the fan.
        DrawPage(p, QRectF(-pageW / 2, -pageH / 2, pageW, pageH), sheet.paper, sheet.picture);
        p.restore();
    }

    // The name and a line under it on the right half.
    const QRectF text(area.width() * 0.52, area.height() * 0.22, area.width() * 0.44, area.height() * 0.5);
    QFont title = font();
    title.setBold(true);
    // Follows the height but stays readable: a picture 362 pixels high gives 30, and one below
    // about 141 gives the minimum of 12.
    title.setPixelSize(qMax(12, static_cast<int>(area.height() * 0.085)));
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, kAppTitle);

    QFont small = font();
    small.setPixelSize(qMax(9, static_cast<int>(area.height() * 0.035)));
    p.setFont(small);
    p.setPen(QColor(200, 230, 235));
    const QString version = QCoreApplication::applicationVersion().isEmpty() ? QStringLiteral("1.0")
                                                                             : QCoreApplication::applicationVersion();
    // Starts at 62 percent of the text area's height, leaving the part above for a title that
    // wraps onto several lines.
    p.drawText(QRectF(text.left(), text.top() + text.height() * 0.62, text.width(), text.height() * 0.4),
               Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QStringLiteral("Patient documents: scanned pages and files\nVersion %1").arg(version));

    p.setPen(QPen(QColor(255, 255, 255, 90), 1));
    p.setBrush(Qt::NoBrush);
    // A line one pixel wide is centred on its path, so the half-pixel inset puts it squarely on
    // the outermost pixels.
    p.drawRect(area.adjusted(0.5, 0.5, -0.5, -0.5));
}

frmSplash::frmSplash(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmSplash"));
    // A tool window has no task-bar entry and can still be modal.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    // Each window is made with new and has no other owner, so closing must delete it. The exit
    // screen also relies on this, as its destruction ends the program.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(kAppTitle);
    setFixedSize(TwipsToPixelsX(6570), TwipsToPixelsY(5655));
    Splash1 = new SplashPicture(this);
    Splash1->setGeometry(TwipsToPixelsX(120), TwipsToPixelsY(120), TwipsToPixelsX(6330), TwipsToPixelsY(5430));
    connect(Splash1, &SplashPicture::Dismissed, this, &frmSplash::Splash1_Dismissed);
    connect(Splash1, &SplashPicture::DisplayEnded, this, &frmSplash::Splash1_DisplayEnded);
    // The newest window replaces an earlier one here without closing it.
    loadedSplash = this;
}

frmSplash::~frmSplash() = default;

void frmSplash::showEvent(QShowEvent* event)
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // Timed from showing and not from construction, so a DisplayTime set between the two takes
    // effect.
    Splash1->Start();
    QDialog::showEvent(event);
}

void frmSplash::keyPressEvent(QKeyEvent* event)
{
    // Every key, Escape included, is the form's: it closes or does nothing.
    event->accept();
    if (!Splash1->StayOpen)
        close();
}

void frmSplash::Splash1_Dismissed()
{
    if (!Splash1->StayOpen)
        close();
}

void frmSplash::Splash1_DisplayEnded()
{
    // Closes whatever StayOpen says: that setting holds off keys and clicks, not the timer.
    close();
}

frmSplash* LoadedSplash()
{
    return loadedSplash.data();
}

void ShowSplashAtStartUp()
{
    auto* splash = new frmSplash;
    splash->show();
}

void ShowAbout()
{
    // A start-up splash may still be up, and it would remain beside the about box.
    UnloadFormQuietly(LoadedSplash());
    auto* splash = new frmSplash;
    splash->Splash1->StayOpen = false;
    // Waits until the window closes. QDialog then deletes it because of WA_DeleteOnClose, so
    // `splash` must not be used after this call.
    splash->exec();
}

void ShowSplashAtExit()
{
    auto* splash = new frmSplash;
    splash->Splash1->DisplayTime = 1000;
    // The main window closes next; the program ends when this screen has
    // closed itself, not with the main window.
    QApplication::setQuitOnLastWindowClosed(false);
    // Stands in for the automatic quit switched off above. The signal comes once the closed window
    // has been deleted, about a second after it appeared, or sooner if it is closed earlier.
    QObject::connect(splash, &QObject::destroyed, qApp, [] { QCoreApplication::quit(); });
    splash->show();
}

} // namespace dv
