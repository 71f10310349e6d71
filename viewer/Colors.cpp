/*
 * Turns the colour numbers of the settings into QColor and applies them to the panes and to 1-bit
 * pages. LoadColor tries the configured colours first; a missing widget raises an exception in the
 * helpers, which starts a second pass with the built-in colours. ApplyImageColor works on the page
 * in the view and leaves repainting suspended for the zoom that follows.
 */
#include "viewer/Colors.h"

#include "app/SessionState.h"
#include "app/Ui.h"
#include "settings/Settings.h"
#include "viewer/frmMain.h"

#include <QPalette>
#include <exception>
#include <stdexcept>

namespace dv {

QColor ColorFromLong(int32_t value)
{
    // Bits 24 to 31 are ignored: 0x00FF8040 gives red 64, green 128, blue 255.
    const auto v = static_cast<uint32_t>(value);
    return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

int32_t LongFromColor(const QColor& color)
{
    return static_cast<int32_t>(static_cast<uint32_t>(color.red()) | (static_cast<uint32_t>(color.green()) << 8) |
                                (static_cast<uint32_t>(color.blue()) << 16));
}

namespace {

void SetPanelColors(QWidget* w, const QColor& back, const QColor* fore)
{
    if (w == nullptr)
        throw std::runtime_error("pane missing");
    // Starting from the widget's own palette keeps the roles that are not set here.
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, back);
    pal.setColor(QPalette::Base, back);
    if (fore) {
        pal.setColor(QPalette::WindowText, *fore);
        pal.setColor(QPalette::Text, *fore);
    }
    w->setPalette(pal);
    // Without this a plain child widget would not paint its Window colour.
    w->setAutoFillBackground(true);
}

// Stops at the first missing widget; those before it keep their new colours.
void ApplyColors(frmMain& form, const QColor& back, const QColor& fore, bool withList2)
{
    SetPanelColors(form.BackPanel, back, &fore);
    if (form.ImageX == nullptr)
        throw std::runtime_error("image view missing");
    form.ImageX->SetBackColor(back);
    if (form.ListBar == nullptr)
        throw std::runtime_error("document list missing");
    form.ListBar->SetBackColor(back);
    form.ListBar->SetForeColor(fore);
    if (withList2) {
        if (form.List2 == nullptr)
            throw std::runtime_error("visit list missing");
        form.List2->SetBackColor(back);
        form.List2->SetForeColor(fore);
    }
}

} // namespace

void LoadColor(frmMain& form)
{
    try {
        const QColor back = ColorFromLong(GetBackColor());
        const QColor fore = ColorFromLong(GetForeColor());
        ApplyColors(form, back, fore, true);
    } catch (...) {
        // If List2 was missing, this pass recolours the other panes and succeeds, since it skips
        // List2.
        try {
            ApplyColors(form, ColorFromLong(kDefaultPaneBackColor), ColorFromLong(kDefaultPaneForeColor), false);
        } catch (...) {
            // As far as it got.
        }
    }
}

void ApplyImageColor(frmMain& form)
{
    if (!Session.ImageShown || form.ImageX == nullptr)
        return;
    try {
        // Returning before the wait cursor is set leaves nothing to restore.
        if (form.ImageX->BitsPerPixel() != 1 || !GetUseCustomColor())
            return;
        // Without an event pass: the conversion takes milliseconds, and a
        // pass here would paint the new page before its colours and zoom
        // are set.
        SetWaitCursor();
        form.ImageX->SetRepaintSuspended(true);
        form.ImageX->ConvertColorDepth(8, 0, 0);
        form.ImageX->ReplaceColorRange(QColor(200, 200, 200), QColor(255, 255, 255),
                                       ColorFromLong(GetImageBackColor()));
        SetNormalCursor();
    } catch (...) {
        SetNormalCursor();
    }
}

} // namespace dv
