#pragma once

#include <QColor>
#include <cstdint>

namespace dv {

class frmMain;

// Colours of the settings are 32-bit values 0x00BBGGRR (red in the lowest byte).
QColor ColorFromLong(int32_t value);
int32_t LongFromColor(const QColor& color);

// Built-in colours of the panes, used when the workstation colours cannot be
// applied.
inline constexpr int32_t kDefaultPaneBackColor = 0x808000; // RGB(0,128,128)
inline constexpr int32_t kDefaultPaneForeColor = 0xFFFF80; // RGB(128,255,255)

// Applies the workstation back and fore colours to BackPanel, ImageX, ListBar
// and List2; on failure falls back to the built-in colours (List2 unchanged).
void LoadColor(frmMain& form);

// Gives a shown 1-bit image the custom background colour when "Use Custom
// Color" is on: converts it to 8 bits and replaces the light range
// RGB(200,200,200)..RGB(255,255,255). Leaves repainting suspended for ZoomTo.
void ApplyImageColor(frmMain& form);

} // namespace dv
