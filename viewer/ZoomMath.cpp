/*
 * Computes zoom factors, scroll offsets and unit conversions from plain numbers, without touching
 * a widget or any shared state. Results are held within the limits in the header. Input that gives
 * no usable result is answered with an empty optional, a neutral value such as 1 or 0, or, in
 * FullWidthFactor, NaN.
 */
#include "viewer/ZoomMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dv {

// The sum is made in double and rounded to float once. 1.0 becomes 1.05, and 9.98 would become
// 10.03 and is held at 10.
float ZoomInFactor(float current)
{
    double f = double(current) + double(kZoomStep);
    if (f > double(kZoomMax))
        f = double(kZoomMax);
    return float(f);
}

// 0.12 less the step would be 0.07 and is held at 0.1. A factor already below 0.1, which a
// rectangle zoom can leave, is raised to 0.1.
float ZoomOutFactor(float current)
{
    double f = double(current) - double(kZoomStep);
    if (double(kZoomOutMin) > f)
        f = double(kZoomOutMin);
    return float(f);
}

// The smaller ratio wins, so both sides fit. A pane of 12000 by 9000 and an image of 10000 by
// 15000 give ratios of 1.2 and 0.6, so 0.6.
float WholePageFactor(double paneWidth, double paneHeight, double imageWidth, double imageHeight)
{
    // A small image is never enlarged.
    if (paneWidth > imageWidth && paneHeight > imageHeight)
        return 1.0f;
    if (imageWidth <= 0 || imageHeight <= 0)
        return 1.0f;
    return float(std::min(paneWidth / imageWidth, paneHeight / imageHeight));
}

float FullWidthFactor(double paneWidth, double imageWidth)
{
    if (imageWidth <= 0)
        return std::numeric_limits<float>::quiet_NaN();
    // With a pane of 10000 twips and an image of 9805 the result is 9805 / 9805 = 1.
    return float((paneWidth - kFullWidthAllowanceTwips) / imageWidth);
}

std::optional<float> ActualSizeFactor(int imageDpi, int screenDpi)
{
    if (imageDpi == 0)
        return std::nullopt;
    // A 200 dpi image on a 96 dpi screen gives 0.48. An 8 dpi image would need 12 and gives
    // nothing.
    const float f = float(screenDpi) / float(imageDpi);
    if (!std::isfinite(f) || f < 0 || f > kZoomMax)
        return std::nullopt;
    return f;
}

std::optional<RectZoom> RectZoomFor(float current, int32_t bandLeft, int32_t bandTop, int32_t bandWidth,
                                    int32_t bandHeight, int imageWidth, int imageHeight)
{
    // Width and height are negative when the drag went left or up, so their size is tested without
    // the sign.
    if (std::abs(bandWidth) < kMinRectPixels || std::abs(bandHeight) < kMinRectPixels)
        return std::nullopt;
    if (imageWidth <= 0 || imageHeight <= 0)
        return std::nullopt;
    if (bandLeft < std::numeric_limits<int16_t>::min() || bandLeft > std::numeric_limits<int16_t>::max() ||
        bandTop < std::numeric_limits<int16_t>::min() || bandTop > std::numeric_limits<int16_t>::max())
        return std::nullopt;
    // The rectangle's top-left corner, whatever the drag direction.
    int32_t left = bandLeft;
    int32_t top = bandTop;
    // A drag from 300 to the left by 120 has width -120, which makes the left edge 180.
    if (left + bandWidth < left)
        left += bandWidth;
    if (top + bandHeight < top)
        top += bandHeight;
    const float rw = float(std::abs(bandWidth) / double(imageWidth));
    const float rh = float(std::abs(bandHeight) / double(imageHeight));
    // The side that takes the larger share of the image decides, so the whole rectangle stays in
    // view. At factor 0.5, a band of 200 in 1000 across and 100 in 2000 down has shares 0.2 and
    // 0.05, so the factor is 0.5 / 0.2 = 2.5.
    const float r = rw > rh ? rw : rh;
    float f = current / r;
    if (kRectZoomMin > f)
        f = kRectZoomMin;
    if (f >= kRectZoomMax)
        f = kRectZoomMax;
    RectZoom z;
    z.factor = f;
    // The start point fits 16 bits, but adding a negative width can take the corner below that
    // range.
    z.left =
        int16_t(std::clamp<int32_t>(left, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
    z.top = int16_t(std::clamp<int32_t>(top, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
    return z;
}

std::optional<int16_t> RectZoomOffset(int coordinate, float factor)
{
    // Pixel 400 at factor 2.5 gives offset 1000. Pixel 20000 at factor 2 would be 40000, which is
    // above 32767 and gives nothing.
    const double v = std::nearbyint(double(coordinate) * double(factor));
    if (!std::isfinite(v) || v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max())
        return std::nullopt;
    return int16_t(v);
}

float ZoomBackFactor(float current, float lastStep)
{
    // After a zoom from 0.5 to 2.0 the step is 1.5 and leads back to 0.5. A step larger than the
    // current factor ends at 0.1.
    float f = current - lastStep;
    if (kZoomOutMin > f)
        f = kZoomOutMin;
    return f;
}

int32_t TwipsToPixels(double twips, double twipsPerPixel)
{
    if (twipsPerPixel <= 0)
        return 0;
    // nearbyint rounds halves to even in the default rounding mode.
    const double v = std::nearbyint(twips / twipsPerPixel);
    // The clamp below would let NaN through to the integer conversion, which has no defined result
    // for it.
    if (!std::isfinite(v))
        return 0;
    return int32_t(
        std::clamp(v, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

QString ZoomPercentText(float factor)
{
    return QString::number(std::lround(double(factor) * 100.0)) + QLatin1Char('%');
}

float CarriedZoomFactor(float current)
{
    // NaN fails both comparisons and so gives 1, as do 0 and a factor above 10.
    return current > 0 && current <= kZoomMax ? current : 1.0f;
}

} // namespace dv
