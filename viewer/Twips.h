#pragma once

namespace dv {

// Twips per screen pixel from the primary screen's logical DPI (1440 twips an
// inch); 15 at 96 DPI.
double TwipsPerPixelX();
double TwipsPerPixelY();

// Twips to whole screen pixels, rounded.
int TwipsToPixelsX(double twips);
int TwipsToPixelsY(double twips);

// Screen pixels to twips.
double PixelsToTwipsX(int pixels);
double PixelsToTwipsY(int pixels);

} // namespace dv
