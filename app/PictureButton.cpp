/*
 * Draws button faces as pixmaps and provides a latching button that shows them. DrawButtonPicture
 * paints a face with an optional glyph and caption, ImageList stores such faces under numbers
 * starting at 1, and PictureButton switches between a normal and a highlighted one as the mouse
 * moves over it. A click leaves the button down until it is clicked again or its owner puts it up,
 * and the base class's toggled signal drives the button's own signals. OkCancelRow builds the
 * usual pair for a dialog.
 */
#include "app/PictureButton.h"

#include <QHBoxLayout>

#include <QEnterEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOption>

namespace dv {

namespace {

constexpr qreal kPictureScale = 2.0; // pictures are drawn at twice their size for crisp scaling

// Offsets and line widths are fractions of the box's width, also vertically, so the box is
// expected to be square. The painter's pen and brush are left changed; a caller that draws on must
// set its own.
void DrawGlyph(QPainter& p, ButtonGlyph glyph, const QRectF& box, const QColor& color)
{
    const qreal w = box.width();
    QPen pen(color, w * 0.16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case ButtonGlyph::None:
        break;
    case ButtonGlyph::Check: {
        QPainterPath path;
        path.moveTo(box.left() + w * 0.12, box.top() + w * 0.55);
        path.lineTo(box.left() + w * 0.40, box.top() + w * 0.82);
        path.lineTo(box.left() + w * 0.90, box.top() + w * 0.20);
        p.drawPath(path);
        break;
    }
    case ButtonGlyph::Cross:
        p.drawLine(QPointF(box.left() + w * 0.2, box.top() + w * 0.2),
                   QPointF(box.left() + w * 0.8, box.top() + w * 0.8));
        p.drawLine(QPointF(box.left() + w * 0.8, box.top() + w * 0.2),
                   QPointF(box.left() + w * 0.2, box.top() + w * 0.8));
        break;
    case ButtonGlyph::Magnifier:
        // The painter holds a copy of the pen, so a new width takes effect only after another
        // setPen.
        pen.setWidthF(w * 0.12);
        p.setPen(pen);
        p.drawEllipse(QRectF(box.left() + w * 0.1, box.top() + w * 0.1, w * 0.55, w * 0.55));
        pen.setWidthF(w * 0.18);
        p.setPen(pen);
        p.drawLine(QPointF(box.left() + w * 0.58, box.top() + w * 0.58),
                   QPointF(box.left() + w * 0.9, box.top() + w * 0.9));
        break;
    case ButtonGlyph::Picture: {
        pen.setWidthF(w * 0.08);
        p.setPen(pen);
        const QRectF frame(box.left() + w * 0.08, box.top() + w * 0.18, w * 0.84, w * 0.64);
        p.drawRect(frame);
        QPainterPath hills;
        hills.moveTo(frame.left(), frame.bottom());
        hills.lineTo(frame.left() + frame.width() * 0.35, frame.top() + frame.height() * 0.45);
        hills.lineTo(frame.left() + frame.width() * 0.6, frame.top() + frame.height() * 0.75);
        hills.lineTo(frame.left() + frame.width() * 0.75, frame.top() + frame.height() * 0.6);
        hills.lineTo(frame.right(), frame.bottom());
        hills.closeSubpath();
        // From here shapes are filled: the hills and the small disc above them are solid, while
        // the frame drawn earlier stays an outline.
        p.setBrush(color);
        p.drawPath(hills);
        p.drawEllipse(QPointF(frame.left() + frame.width() * 0.75, frame.top() + frame.height() * 0.28), w * 0.06,
                      w * 0.06);
        break;
    }
    case ButtonGlyph::Page: {
        pen.setWidthF(w * 0.08);
        p.setPen(pen);
        QPainterPath page;
        page.moveTo(box.left() + w * 0.2, box.top() + w * 0.08);
        page.lineTo(box.left() + w * 0.62, box.top() + w * 0.08);
        page.lineTo(box.left() + w * 0.8, box.top() + w * 0.26);
        page.lineTo(box.left() + w * 0.8, box.top() + w * 0.92);
        page.lineTo(box.left() + w * 0.2, box.top() + w * 0.92);
        page.closeSubpath();
        p.drawPath(page);
        for (int i = 0; i < 3; ++i) {
            // The three text lines lie at 0.42, 0.57 and 0.72 of the box, below the folded corner
            // that ends at 0.26.
            const qreal y = box.top() + w * (0.42 + 0.15 * i);
            p.drawLine(QPointF(box.left() + w * 0.32, y), QPointF(box.left() + w * 0.68, y));
        }
        break;
    }
    case ButtonGlyph::Calendar: {
        pen.setWidthF(w * 0.08);
        p.setPen(pen);
        const QRectF sheet(box.left() + w * 0.12, box.top() + w * 0.18, w * 0.76, w * 0.7);
        p.drawRect(sheet);
        p.fillRect(QRectF(sheet.left(), sheet.top(), sheet.width(), sheet.height() * 0.25), color);
        // Two rows of three day cells below the header band. The columns start at 0.15, 0.42 and
        // 0.69 of the sheet's width and are 0.16 wide, so the last ends at 0.85 and both side
        // margins are equal.
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                p.fillRect(QRectF(sheet.left() + sheet.width() * (0.15 + 0.27 * c),
                                  sheet.top() + sheet.height() * (0.42 + 0.27 * r), sheet.width() * 0.16,
                                  sheet.height() * 0.14),
                           color);
        break;
    }
    case ButtonGlyph::Lamp: {
        p.setPen(Qt::NoPen);
        // The colour runs from a lighter centre to full transparency at the rim, so the lamp has
        // no hard edge.
        QRadialGradient glow(box.center(), w * 0.5);
        glow.setColorAt(0, color.lighter(170));
        glow.setColorAt(0.6, color);
        glow.setColorAt(1, Qt::transparent);
        p.setBrush(glow);
        p.drawEllipse(box);
        break;
    }
    }
}

} // namespace

void ImageList::Add(const QPixmap& picture)
{
    pictures_.append(picture);
}

// Indexes run from 1 to the number of pictures. Any other index gives a null pixmap, which
// PictureButton treats as having no picture and replaces by its text.
QPixmap ImageList::Picture(int index) const
{
    if (index < 1 || index > pictures_.size())
        return {};
    return pictures_.at(index - 1);
}

ImageList ImageList::DialogPictures(QSize size)
{
    static const QColor okGreen(0, 140, 40);
    static const QColor cancelRed(200, 30, 30);
    // The order is fixed: 1 and 2 are OK normal and highlighted, 3 and 4 the same for Cancel. The
    // PictureButton constructor relies on it.
    ImageList list;
    list.Add(DrawButtonPicture(QStringLiteral("OK"), ButtonGlyph::Check, okGreen, false, size));
    list.Add(DrawButtonPicture(QStringLiteral("OK"), ButtonGlyph::Check, okGreen, true, size));
    list.Add(DrawButtonPicture(QStringLiteral("Cancel"), ButtonGlyph::Cross, cancelRed, false, size));
    list.Add(DrawButtonPicture(QStringLiteral("Cancel"), ButtonGlyph::Cross, cancelRed, true, size));
    return list;
}

QPixmap DrawButtonPicture(const QString& caption, ButtonGlyph glyph, const QColor& accent, bool highlighted, QSize size)
{
    // An 80 x 24 face gets 160 x 48 real pixels. With the device pixel ratio set, the painter
    // still works in 80 x 24 units, so the code below never multiplies by the scale.
    QPixmap pixmap(size * kPictureScale);
    pixmap.setDevicePixelRatio(kPictureScale);
    // A new pixmap has undefined content; the clear fill also keeps the area outside the rounded
    // corners see-through.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    const QRectF area(0, 0, size.width(), size.height());
    QLinearGradient face(area.topLeft(), area.bottomLeft());
    if (highlighted) {
        face.setColorAt(0, QColor(255, 255, 236));
        face.setColorAt(1, QColor(236, 232, 196));
    } else {
        face.setColorAt(0, QColor(246, 246, 246));
        face.setColorAt(1, QColor(214, 214, 214));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawRoundedRect(area.adjusted(1, 1, -1, -1), 3, 3);

    // The glyph is limited by height and by width, so a narrow button keeps room for its caption.
    // For 80 x 24 it is the smaller of 16.8 and 32, so 16.8 with a margin of 3.6 on the left,
    // above and below.
    const qreal glyphSize = glyph == ButtonGlyph::None ? 0 : qMin(area.height() * 0.7, area.width() * 0.4);
    const qreal margin = (area.height() - glyphSize) / 2;
    const QRectF glyphBox(margin, margin, glyphSize, glyphSize);
    const QColor ink = highlighted ? accent.lighter(135) : accent;
    if (glyph != ButtonGlyph::None) {
        if (highlighted) {
            // Drawn before the glyph so that it lies behind it. Its radius of 0.7 glyph sizes
            // reaches beyond the glyph's box.
            QRadialGradient glow(glyphBox.center(), glyphSize * 0.7);
            glow.setColorAt(0, QColor(255, 255, 160, 200));
            glow.setColorAt(1, Qt::transparent);
            p.setPen(Qt::NoPen);
            p.setBrush(glow);
            p.drawEllipse(glyphBox.center(), glyphSize * 0.7, glyphSize * 0.7);
        }
        DrawGlyph(p, glyph, glyphBox, ink);
    }

    if (!caption.isEmpty()) {
        QFont font = p.font();
        font.setBold(true);
        // The text is 42 percent of the height but at least 8 pixels: a height of 24 gives 10, a
        // height of 15 would give 6 and is raised to 8.
        font.setPixelSize(qMax(8, static_cast<int>(area.height() * 0.42)));
        p.setFont(font);
        p.setPen(highlighted ? QColor(20, 20, 120) : QColor(20, 20, 20));
        // The caption is centred in what the glyph leaves free. In the 80 x 24 example it starts
        // at 20.4 + 1.8 = 22.2 and is 55.8 wide.
        const qreal left = glyph == ButtonGlyph::None ? 2 : glyphBox.right() + margin / 2;
        p.drawText(QRectF(left, 0, area.width() - left - 2, area.height()), Qt::AlignCenter, caption);
    }
    return pixmap;
}

PictureButton::PictureButton(StandardPictures which, QWidget* parent) : QAbstractButton(parent)
{
    Init();
    // Drawn once, when the first standard button is made, and shared by later ones. A pixmap needs
    // the application object, so this must not move to a static at file level.
    static const ImageList pictures = ImageList::DialogPictures();
    const int first = which == OkPictures ? 1 : 3;
    SetPictures(pictures.Picture(first), pictures.Picture(first + 1));
    // The text is not painted while a picture exists; it is the fallback of paintEvent and
    // sizeHint.
    setText(which == OkPictures ? QStringLiteral("OK") : QStringLiteral("Cancel"));
}

PictureButton::PictureButton(const ImageList& list, int normalIndex, int highlightIndex, QWidget* parent)
    : QAbstractButton(parent)
{
    Init();
    SetPictures(list.Picture(normalIndex), list.Picture(highlightIndex));
}

PictureButton::PictureButton(QWidget* parent) : QAbstractButton(parent)
{
    Init();
}

void PictureButton::Init()
{
    // Checkable makes the button latch: a click on a raised button puts it down, and the next
    // click puts it up without emitting pressedDown. An owner that wants each click to count has
    // to call PutUp in between.
    setCheckable(true);
    // Without tracking, move events would arrive only while a mouse button is held.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::toggled, this, &PictureButton::OnToggled);
}

void PictureButton::SetPictures(const QPixmap& normal, const QPixmap& highlighted)
{
    normal_ = normal;
    highlight_ = highlighted;
    // The size hint depends on the normal picture, so layouts have to ask for it again.
    updateGeometry();
    update();
}

void PictureButton::SetValue(bool pressed)
{
    // Signals follow only from a real change: setting a raised button to true emits pressedDown
    // just as a click does, while repeating the current value emits nothing.
    setChecked(pressed);
}

void PictureButton::PutUp()
{
    // The highlight is dropped as well, without waiting for a leave event. The explicit update
    // repaints even if the button was already up and setChecked changes nothing.
    highlighted_ = false;
    setChecked(false);
    update();
}

void PictureButton::OnToggled(bool checked)
{
    update();
    // Listeners hear of the new state before the press. The test below uses the passed value, so
    // pressedDown still follows when a stateChanged listener has already put the button up.
    Q_EMIT stateChanged(checked);
    if (checked)
        Q_EMIT pressedDown();
}

QSize PictureButton::sizeHint() const
{
    // The size is taken in logical units, undoing the doubled pixels: a 160 x 48 pixmap at ratio 2
    // gives 80 x 24, plus 4 for the 2-pixel border that paintEvent leaves on each side, so 84 x
    // 28.
    if (!normal_.isNull())
        return normal_.deviceIndependentSize().toSize() + QSize(4, 4);
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(text()) + 16, fm.height() + 10);
}

void PictureButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Sunken both while the mouse button is held and while the button stays latched.
    const bool down = isChecked() || isDown();
    const QRect r = rect();

    // Raised or sunken bevel around the picture.
    const QColor light = palette().color(QPalette::Light);
    const QColor dark = palette().color(QPalette::Dark);
    p.fillRect(r, palette().color(QPalette::Button));
    p.setPen(down ? dark : light);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(down ? light : dark);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());

    QRect inner = r.adjusted(2, 2, -2, -2);
    // Moving the content one pixel down and right goes with the swapped edge colours to give the
    // pressed look.
    if (down)
        inner.translate(1, 1);
    // Without a highlight picture the normal one is used in both states.
    const QPixmap& picture = IsHighlighted() && !highlight_.isNull() ? highlight_ : normal_;
    if (!picture.isNull()) {
        QPixmap shown = picture;
        if (!isEnabled()) {
            QStyleOption option;
            option.initFrom(this);
            shown = style()->generatedIconPixmap(QIcon::Disabled, picture, &option);
        }
        // The picture is scaled to the inner rectangle, so a button not laid out at its size hint
        // stretches it.
        p.drawPixmap(inner, shown);
    } else {
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        p.drawText(inner, Qt::AlignCenter, text());
    }
    // The button paints itself completely, so the keyboard focus mark has to be drawn here too.
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = r.adjusted(3, 3, -3, -3);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
    }
}

void PictureButton::enterEvent(QEnterEvent* event)
{
    highlighted_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PictureButton::leaveEvent(QEvent* event)
{
    highlighted_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void PictureButton::mouseMoveEvent(QMouseEvent* event)
{
    // While a mouse button is held, Qt keeps sending moves to this widget even outside it and
    // delays the leave event, so the position decides about the highlight. Repainting only on a
    // change avoids a redraw for every move.
    const bool over = rect().contains(event->position().toPoint());
    if (over != highlighted_) {
        highlighted_ = over;
        update();
    }
    QAbstractButton::mouseMoveEvent(event);
}

QHBoxLayout* OkCancelRow(QWidget* form, PictureButton*& ok, PictureButton*& cancel)
{
    // The row has no parent yet: the caller must add it to the form's layout, which then owns it.
    // The buttons belong to the form from the start, and the two references give the caller access
    // for connecting signals.
    auto* row = new QHBoxLayout;
    ok = new PictureButton(PictureButton::OkPictures, form);
    ok->setObjectName(QStringLiteral("cmdOK"));
    cancel = new PictureButton(PictureButton::CancelPictures, form);
    cancel->setObjectName(QStringLiteral("cmdCancel"));
    // The stretch takes up the spare width, which keeps both buttons together at the end of the
    // row.
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

} // namespace dv
