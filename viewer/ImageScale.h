#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <atomic>

namespace dv {

// Pixel work of the image view, kept apart from the widget so it is tested
// and measured on its own. Everything here is safe on worker threads.

// A page of two colours: 1-bit, or 8-bit with at most two palette entries.
bool IsTwoColour(const QImage& image);
// Palette colour `index` of a two-colour page; a 1-bit page without a palette
// is white on 0 and black on 1.
QRgb PaletteColour(const QImage& image, int index);
// 8-bit grey copy of a two-colour page: 255 where the pixel has colour 1.
QImage TwoColourCoverage(const QImage& image);
// A 1-bit page as 8-bit indices 0 and 1 with the same two colours.
QImage MonoToIndexed8(const QImage& image);
// The image in a format the painter draws without converting it each time.
QImage ToPaintable(const QImage& image);
// Area-average shrink of an 8-bit grey image, or of a two-colour page's
// coverage (255 = colour 1), to `target` (not larger than the source), so
// thin strokes become grey instead of vanishing. Returns a null image when
// `cancel` is set on the way.
QImage BoxDownscaleGrey(const QImage& grey, QSize target, const std::atomic<bool>* cancel = nullptr);
// Maps coverage 0..255 to a mix of colour 0 and colour 1 (32-bit RGB).
QImage Colourize(const QImage& grey, QRgb colour0, QRgb colour1);
// The same into `out`, reusing its pixels when it has the size already.
void ColourizeInto(QImage& out, const QImage& grey, QRgb colour0, QRgb colour1);
// Nearest-neighbour picture of the part `area` (in pixels of the scaled
// image) of a two-colour page (in its palette colours) or of a 32-bit image
// at `factor`; reads only the source pixels it shows.
QImage NearestTile(const QImage& page, float factor, QRect area);
// The same into `out`, reusing its memory when it already has the size.
void NearestTileInto(QImage& out, const QImage& page, float factor, QRect area);

// The filtered picture of a page at a size below its own: a two-colour page
// keeps its coverage (`grey`) so that a new pair of colours needs only
// Colourize; any other page is reduced smoothly into `picture`.
struct SharpPicture {
    QImage grey;
    QImage picture;
    QRgb colour0 = 0;
    QRgb colour1 = 0;
};
// `page` is the page's own image for a two-colour page, else its paintable
// copy. Null pictures when cancelled or out of memory.
SharpPicture MakeSharpPicture(const QImage& page, QSize target, const std::atomic<bool>* cancel = nullptr);

} // namespace dv
