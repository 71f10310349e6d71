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

// Commands on the main window's image view (MainForm).
void ZoomTo(float factor);
void ZoomActualSize();
void ZoomToRubberBand();
void ZoomBack();
void ShowZoomPercent();

// The eight T2Panel buttons: each acts when `pressed` is true and first puts
// its button back up. Keys call them with true.
void c2ViewMode_Click(bool pressed);
void c2Zoom100_Click(bool pressed);
void c2ZoomMore_Click(bool pressed);
void c2ZoomLess_Click(bool pressed);
void c2Zoom1_Click(bool pressed);
void c2Zoom2_Click(bool pressed);
void c2Zoom3_Click(bool pressed);
void c2Rotate_Click(bool pressed);

// Mouse notifications of ImageX (button 1 left, 2 right; position in twips).
void ImageX_MouseDown(int button, int shift, float x, float y);
void ImageX_MouseMove(int button, int shift, float x, float y);
void ImageX_MouseUp(int button, int shift, float x, float y);

// Tooltips of the eight buttons, in strip order.
struct T2ButtonInfo {
    const char* name;
    int leftTwips;
    QString toolTip;
};
const T2ButtonInfo* T2Buttons(); // 8 entries

} // namespace dv
