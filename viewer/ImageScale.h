#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstddef>

class QThreadPool;

namespace dv {

// Pixel work of the image view, kept apart from the widget so it is tested
// and measured on its own.

// A page of two colours: 1-bit, or 8-bit with at most two palette entries.
bool IsTwoColour(const QImage& image);
// Palette colour `index` of a two-colour page; a 1-bit page without a palette
// is white on 0 and black on 1.
QRgb PaletteColour(const QImage& image, int index);
// 8-bit grey copy of a two-colour page: 255 where the pixel has colour 1.
QImage TwoColourCoverage(const QImage& image);
// A 1-bit page as 8-bit indices 0 and 1 with the same two colours.
QImage MonoToIndexed8(const QImage& image);
// A new image of `size`; one of kLargeImageBytes or more is placed in
// whole large memory pages where the system offers them.
inline constexpr size_t kLargeImageBytes = size_t(8) << 20;
QImage LargeImage(QSize size, QImage::Format format);
// The image in a format the painter draws without converting it each time.
QImage ToPaintable(const QImage& image);
// Area-average shrink of an 8-bit grey image to `target` (not larger than
// the source), so thin strokes become grey instead of vanishing.
QImage BoxDownscaleGrey(const QImage& grey, QSize target);
// Maps coverage 0..255 to a mix of colour 0 and colour 1 (32-bit RGB).
QImage Colourize(const QImage& grey, QRgb colour0, QRgb colour1);
// Nearest-neighbour picture of the part `area` (in pixels of the scaled
// image) of a two-colour page (in its palette colours) or of a 32-bit image
// at `factor`; reads only the source pixels it shows.
QImage NearestTile(const QImage& page, float factor, QRect area);
// The same into `out`, reusing its memory when it already has the size.
void NearestTileInto(QImage& out, const QImage& page, float factor, QRect area);
// The same written into the 32-bit image `out` with its top-left corner at
// `at`; does nothing unless that rectangle lies inside `out`. The pixels
// are stored as they are (no blending). With `pool`, a large area is
// shared out in bands of rows among its threads.
void NearestInto(QImage& out, QPoint at, const QImage& page, float factor, QRect area, QThreadPool* pool = nullptr);
// The part `area` of a 32-bit RGB image copied one to one into the 32-bit
// image `out` at `at`, in bands as above; does nothing unless both
// rectangles lie inside their images or `source` is in another format.
void CopyInto(QImage& out, QPoint at, const QImage& source, QRect area, QThreadPool* pool = nullptr);

} // namespace dv
