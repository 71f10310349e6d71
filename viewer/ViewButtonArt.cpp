/*
 * Paints a button picture into a transparent pixmap: first the rounded tile, then one symbol
 * chosen by the enum value. The painter is scaled once, so the drawing helpers work in grid units
 * whatever the pixel size. They share that painter and mostly leave their pen and brush behind, so
 * each sets what it needs before drawing; a closed shape drawn without doing so would be filled
 * with the brush left from the tile.
 */
#include "viewer/ViewButtonArt.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

namespace dv {

namespace {

// Every picture is drawn on a 24 x 24 grid and scaled to the button.
constexpr double kGrid = 24.0;

const QColor kTile(70, 110, 160);
const QColor kTileHot(95, 150, 215);
const QColor kInk(Qt::white);

QPen InkPen(double width)
{
    QPen pen(kInk, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// A filled arrowhead at `tip`, pointing along the angle `degrees` (0 = right,
// 90 = down).
void ArrowHead(QPainter& p, QPointF tip, double degrees, double length, const QColor& colour)
{
    // The two back corners lie `length` from the tip, 0.5 radians (about 29 degrees) either side
    // of the line running backwards from it. Y grows downwards, which is why 90 degrees points
    // down.
    const double a = degrees * M_PI / 180.0;
    const double spread = 0.5;
    const QPointF back1(tip.x() - length * std::cos(a - spread), tip.y() - length * std::sin(a - spread));
    const QPointF back2(tip.x() - length * std::cos(a + spread), tip.y() - length * std::sin(a + spread));
    // Saved and restored so that the caller's pen and brush survive the borderless fill.
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({tip, back1, back2}));
    p.restore();
}

void Magnifier(QPainter& p, QPointF centre, double radius)
{
    p.setBrush(Qt::NoBrush);
    p.setPen(InkPen(2.0));
    p.drawEllipse(centre, radius, radius);
    // The handle leaves at 45 degrees, where the rim lies radius / sqrt(2) from the centre on both
    // axes. For radius 6 that is about 4.24, so the handle runs from 5.04 to 9.24 right of and
    // below the centre.
    const double d = radius / std::sqrt(2.0);
    p.setPen(InkPen(3.0));
    p.drawLine(QPointF(centre.x() + d + 0.8, centre.y() + d + 0.8),
               QPointF(centre.x() + d + 5.0, centre.y() + d + 5.0));
}

// A page with a folded corner, with text lines in the tile colour when
// `lines` is set.
void Page(QPainter& p, const QRectF& r, const QColor& tile, bool lines = true)
{
    const double fold = r.width() * 0.35;
    QPainterPath outline;
    outline.moveTo(r.topLeft());
    outline.lineTo(r.right() - fold, r.top());
    outline.lineTo(r.right(), r.top() + fold);
    outline.lineTo(r.bottomRight());
    outline.lineTo(r.bottomLeft());
    outline.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawPath(outline);
    if (!lines)
        return;
    p.setPen(QPen(tile, 1.0));
    // The first line starts below the fold, so none runs into the cut corner. The 8 x 13 page at y
    // 5.5 has a fold of 2.8 and gets lines at 9.8, 12.3, 14.8 and 17.3, the limit being 17.5.
    for (double y = r.top() + fold + 1.5; y < r.bottom() - 1.0; y += 2.5)
        p.drawLine(QPointF(r.left() + 1.5, y), QPointF(r.right() - 1.5, y));
}

void DrawPan(QPainter& p)
{
    // Four fingers, a thumb and the palm of an open hand.
    p.setPen(InkPen(2.4));
    p.drawLine(QPointF(8.6, 12.0), QPointF(8.6, 6.5));
    p.drawLine(QPointF(11.2, 11.0), QPointF(11.2, 4.5));
    p.drawLine(QPointF(13.8, 11.0), QPointF(13.8, 5.0));
    p.drawLine(QPointF(16.3, 12.0), QPointF(16.3, 7.0));
    p.drawLine(QPointF(8.5, 16.0), QPointF(5.0, 12.0));
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    // The palm overlaps the lower ends of the fingers, so the hand reads as one shape. Its sides,
    // 7.4 and 17.5, are the outer edges of the first and last finger: 8.6 - 1.2 and 16.3 + 1.2.
    p.drawRoundedRect(QRectF(7.4, 10.5, 10.1, 9.5), 3.0, 3.0);
}

void DrawRectZoom(QPainter& p)
{
    QPen dashed(kInk, 1.4);
    // Dash lengths count in pen widths: 2.0 and 1.6 at width 1.4 give dashes of 2.8 and gaps of
    // 2.24 grid units.
    dashed.setDashPattern({2.0, 1.6});
    p.setPen(dashed);
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(3.5, 3.5, 13.0, 10.5));
    Magnifier(p, QPointF(14.0, 14.0), 3.6);
}

void DrawActualSize(QPainter& p)
{
    // "1", colon, "1" as strokes.
    p.setPen(InkPen(2.2));
    p.drawLine(QPointF(7.0, 6.0), QPointF(7.0, 18.0));
    p.drawLine(QPointF(4.8, 8.0), QPointF(7.0, 6.0));
    p.drawLine(QPointF(17.0, 6.0), QPointF(17.0, 18.0));
    p.drawLine(QPointF(14.8, 8.0), QPointF(17.0, 6.0));
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawEllipse(QPointF(12.0, 9.5), 1.3, 1.3);
    p.drawEllipse(QPointF(12.0, 15.5), 1.3, 1.3);
}

void DrawZoom(QPainter& p, bool in)
{
    const QPointF c(10.0, 10.0);
    Magnifier(p, c, 6.0);
    p.setPen(InkPen(2.0));
    p.drawLine(QPointF(c.x() - 3.2, c.y()), QPointF(c.x() + 3.2, c.y()));
    if (in)
        p.drawLine(QPointF(c.x(), c.y() - 3.2), QPointF(c.x(), c.y() + 3.2));
}

void DrawWholePage(QPainter& p, const QColor& tile)
{
    // The view's frame with the whole page standing inside it.
    p.setPen(InkPen(1.2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(3.5, 3.5, 17.0, 17.0));
    Page(p, QRectF(8.0, 5.5, 8.0, 13.0), tile);
}

void DrawFullWidth(QPainter& p, const QColor& tile)
{
    // A page as wide as the view, with a double arrow across it.
    Page(p, QRectF(3.0, 4.0, 18.0, 16.0), tile, false);
    const QColor arrow = tile.darker(130);
    QPen pen(arrow, 2.6);
    // Flat caps end the shaft exactly at 8 and 16, inside the heads, whose backs reach to about
    // 9.3 and 14.7.
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.drawLine(QPointF(8.0, 13.5), QPointF(16.0, 13.5));
    ArrowHead(p, QPointF(4.5, 13.5), 180.0, 5.5, arrow);
    ArrowHead(p, QPointF(19.5, 13.5), 0.0, 5.5, arrow);
}

void DrawFullScreen(QPainter& p)
{
    // Four corners pointing outwards, and the screen between them.
    p.setPen(InkPen(2.2));
    p.setBrush(Qt::NoBrush);
    const double lo = 4.0, hi = 20.0, arm = 5.0;
    p.drawPolyline(QPolygonF({QPointF(lo, lo + arm), QPointF(lo, lo), QPointF(lo + arm, lo)}));
    p.drawPolyline(QPolygonF({QPointF(hi - arm, lo), QPointF(hi, lo), QPointF(hi, lo + arm)}));
    p.drawPolyline(QPolygonF({QPointF(hi, hi - arm), QPointF(hi, hi), QPointF(hi - arm, hi)}));
    p.drawPolyline(QPolygonF({QPointF(lo + arm, hi), QPointF(lo, hi), QPointF(lo, hi - arm)}));
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    p.drawRect(QRectF(8.5, 8.5, 7.0, 7.0));
}

void DrawRotate(QPainter& p)
{
    // Three quarters of a circle, clockwise, ending in an arrowhead.
    const QRectF circle(5.0, 5.0, 14.0, 14.0);
    QPainterPath arc;
    arc.arcMoveTo(circle, 180.0);
    // Qt measures arc angles counter-clockwise from three o'clock, so the negative sweep runs
    // clockwise: from the left over the top and the right to the bottom, at (12, 19). The
    // arrowhead there points left and covers the arc's end, its back reaching x of about 14.4.
    arc.arcTo(circle, 180.0, -270.0);
    p.setPen(InkPen(2.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);
    ArrowHead(p, QPointF(10.0, 19.0), 180.0, 5.0, kInk);
}

} // namespace

QPixmap DrawViewPicture(ViewPicture picture, int size, bool highlighted)
{
    // A size below 8, zero and negative included, gives an 8 pixel picture, so the result can be
    // larger than asked for.
    size = std::max(size, 8);
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / kGrid, size / kGrid);
    // Also handed to the page pictures, so that their text lines or arrow match the tile in either
    // state.
    const QColor tile = highlighted ? kTileHot : kTile;
    p.setPen(QPen(tile.darker(150), 1.0));
    p.setBrush(tile);
    // The outline is one unit wide and centred on the edge; the half-unit inset keeps it whole
    // inside the pixmap.
    p.drawRoundedRect(QRectF(0.5, 0.5, kGrid - 1.0, kGrid - 1.0), 4.0, 4.0);

    switch (picture) {
    case ViewPicture::Pan:
        DrawPan(p);
        break;
    case ViewPicture::RectZoom:
        DrawRectZoom(p);
        break;
    case ViewPicture::ActualSize:
        DrawActualSize(p);
        break;
    case ViewPicture::ZoomIn:
        DrawZoom(p, true);
        break;
    case ViewPicture::ZoomOut:
        DrawZoom(p, false);
        break;
    case ViewPicture::WholePage:
        DrawWholePage(p, tile);
        break;
    case ViewPicture::FullWidth:
        DrawFullWidth(p, tile);
        break;
    case ViewPicture::FullScreen:
        DrawFullScreen(p);
        break;
    case ViewPicture::Rotate:
        DrawRotate(p);
        break;
    }
    return pm;
}

} // namespace dv
