/*
 * Converts between twips and screen pixels, each axis by its own DPI, asked anew from the primary
 * screen at every call.
 */
#include "viewer/Twips.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace dv {

namespace {
double Dpi(bool horizontal)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, or with a DPI not above zero, 96 keeps the divisions finite.
    const double dpi = screen ? (horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY()) : 96.0;
    return dpi > 0 ? dpi : 96.0;
}
} // namespace

double TwipsPerPixelX()
{
    return 1440.0 / Dpi(true);
}

double TwipsPerPixelY()
{
    return 1440.0 / Dpi(false);
}

int TwipsToPixelsX(double twips)
{
    // Halves round away from zero: at 96 DPI 7.5 twips give 1.
    return static_cast<int>(std::lround(twips / TwipsPerPixelX()));
}

int TwipsToPixelsY(double twips)
{
    return static_cast<int>(std::lround(twips / TwipsPerPixelY()));
}

double PixelsToTwipsX(int pixels)
{
    return pixels * TwipsPerPixelX();
}

double PixelsToTwipsY(int pixels)
{
    return pixels * TwipsPerPixelY();
}

} // namespace dv
