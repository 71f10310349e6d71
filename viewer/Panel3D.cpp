/*
 * A framed panel that draws a caption over its frame and passes dropped text on as a signal. The
 * constructor leaves setAcceptDrops alone, so the owner has to turn it on before drag events
 * arrive.
 */
#include "viewer/Panel3D.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>

namespace dv {

Panel3D::Panel3D(QWidget* parent) : QFrame(parent)
{
    setAutoFillBackground(true);
    SetBevelOuter(1);
}

QString Panel3D::Caption() const
{
    return caption_;
}

void Panel3D::SetCaption(const QString& caption)
{
    caption_ = caption;
    update();
}

void Panel3D::SetBevelOuter(int bevel)
{
    bevel_ = bevel;
    // With bevel 0 the shadow set next has nothing to draw; values other than 0 and 2 come out
    // sunken.
    setFrameShape(bevel == 0 ? QFrame::NoFrame : QFrame::Panel);
    setFrameShadow(bevel == 2 ? QFrame::Raised : QFrame::Sunken);
}

void Panel3D::paintEvent(QPaintEvent* event)
{
    // The frame goes first so that the caption is painted on top of it.
    QFrame::paintEvent(event);
    if (caption_.isEmpty())
        return;
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect r = contentsRect().adjusted(4, 0, -4, 0);
    painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption_);
}

void Panel3D::dragEnterEvent(QDragEnterEvent* event)
{
    // Unless the enter event is accepted, Qt sends no move or drop for this drag.
    if (event->mimeData()->hasText())
        event->acceptProposedAction();
}

void Panel3D::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData()->hasText())
        event->acceptProposedAction();
}

void Panel3D::dropEvent(QDropEvent* event)
{
    if (!event->mimeData()->hasText())
        return;
    event->acceptProposedAction();
    Q_EMIT TextDropped(event->mimeData()->text());
}

} // namespace dv
