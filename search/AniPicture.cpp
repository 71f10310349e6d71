/*
 * Draws a looping picture whose only changing state is a frame number. The timer advances the
 * number and asks for a repaint, and paintEvent works out the whole scene from it and the widget's
 * size. Show and hide events start and stop the timer but keep the frame, so the motion resumes
 * where it paused.
 */
#include "search/AniPicture.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace dv {

namespace {
constexpr int kFrames = 48;
constexpr int kFrameMs = 80;
} // namespace

AniPicture::AniPicture(QWidget* parent) : QWidget(parent)
{
    timer_.setInterval(kFrameMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Frame 47 wraps to 0, so one loop takes 48 * 80 = 3840 ms.
        frame_ = (frame_ + 1) % kFrames;
        update();
    });
}

void AniPicture::showEvent(QShowEvent*)
{
    timer_.start();
}

void AniPicture::hideEvent(QHideEvent*)
{
    timer_.stop();
}

void AniPicture::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (r.width() < 8 || r.height() < 8)
        return;

    // A folder card with text lines.
    const QRectF card(r.left() + r.width() * 0.08, r.top() + r.height() * 0.1, r.width() * 0.6, r.height() * 0.8);
    p.setPen(QPen(QColor(90, 110, 140), 1));
    p.setBrush(QColor(250, 248, 236));
    p.drawRoundedRect(card, 3, 3);
    p.setPen(QPen(QColor(150, 160, 180), 1.5));
    const int lines = 5;
    for (int i = 0; i < lines; ++i) {
        // Dividing by lines + 1 leaves equal gaps above and below: a card 120 high has lines at
        // 20, 40, 60, 80 and 100.
        const qreal y = card.top() + card.height() * (i + 1) / (lines + 1);
        const qreal len = card.width() * (i % 2 ? 0.55 : 0.75);
        p.drawLine(QPointF(card.left() + card.width() * 0.12, y), QPointF(card.left() + card.width() * 0.12 + len, y));
    }

    // The magnifier moves along an ellipse over the card.
    const double phase = 2.0 * M_PI * frame_ / kFrames;
    const qreal radius = std::min(r.width(), r.height()) * 0.22;
    const QPointF centre(card.center().x() + card.width() * 0.32 * std::cos(phase),
                         card.center().y() + card.height() * 0.22 * std::sin(phase));
    p.setPen(QPen(QColor(40, 60, 120), radius * 0.25, Qt::SolidLine, Qt::RoundCap));
    // The offset 0.7 on both axes is about one radius along the diagonal, so the handle starts at
    // the rim of the lens.
    p.drawLine(centre + QPointF(radius * 0.7, radius * 0.7), centre + QPointF(radius * 1.6, radius * 1.6));
    p.setPen(QPen(QColor(40, 60, 120), radius * 0.18));
    p.setBrush(QColor(180, 215, 255, 120));
    p.drawEllipse(centre, radius, radius);
}

} // namespace dv
