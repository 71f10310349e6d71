#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace dv {

// Zoom limits of the commands (the view itself accepts a wider range).
inline constexpr float kZoomMax = 10.0f;
inline constexpr float kZoomOutMin = 0.1f;
inline constexpr float kZoomStep = 0.05f;
inline constexpr float kRectZoomMin = 0.01f;
inline constexpr float kRectZoomMax = 5.0f;
// Full width leaves this much of the pane (twips) for the scroll bar.
inline constexpr double kFullWidthAllowanceTwips = 195.0;
// A zoom rectangle smaller than this (image pixels) is a click.
inline constexpr int kMinRectPixels = 5;

// Zoom arithmetic, free of widgets.
float ZoomInFactor(float current);
float ZoomOutFactor(float current);
// Pane and image sizes in twips (the image at factor 1).
float WholePageFactor(double paneWidth, double paneHeight, double imageWidth, double imageHeight);
float FullWidthFactor(double paneWidth, double imageWidth);
// Screen dpi / image dpi; nothing when that is not a usable factor.
std::optional<float> ActualSizeFactor(int imageDpi, int screenDpi);
// What a zoom rectangle does: the new factor and the image pixel that goes
// to the view's top-left corner. Nothing when the band is too small.
struct RectZoom {
    float factor = 1;
    int16_t left = 0;
    int16_t top = 0;
};
std::optional<RectZoom> RectZoomFor(float current, int32_t bandLeft, int32_t bandTop, int32_t bandWidth,
                                    int32_t bandHeight, int imageWidth, int imageHeight);
// Image coordinate × factor as a 16-bit offset; nothing when it does not fit.
std::optional<int16_t> RectZoomOffset(int coordinate, float factor);
float ZoomBackFactor(float current, float lastStep);
// Twips to pixels, halves rounded to even.
int32_t TwipsToPixels(double twips, double twipsPerPixel);
// "24%" for 0.24.
QString ZoomPercentText(float factor);
// The factor a new image starts with: the one in effect when usable, else 1.
float CarriedZoomFactor(float current);

} // namespace dv
