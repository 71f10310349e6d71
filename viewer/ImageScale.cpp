/*
 * Turns page images into the pictures the viewer draws: filtered reductions, nearest-neighbour
 * tiles and recoloured copies. A two-colour page is expanded to one byte per pixel, averaged into
 * grey coverage by BoxDownscaleGrey, and only then mixed into colours, so a palette change does
 * not need the averaging again. NearestTileInto goes straight from page to tile. The functions
 * share no changing state; the lookup tables are built once and then only read.
 */
#include "viewer/ImageScale.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace dv {

namespace {

// Entry i weighs c1 by i/255 and c0 by the rest; adding 127 rounds to nearest and keeps both ends
// exact. From 255 to 0, entry 128 is (255 * 127 + 127) / 255 = 127.
std::array<QRgb, 256> MixTable(QRgb c0, QRgb c1)
{
    std::array<QRgb, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const auto mix = [i](int a, int b) { return (a * (255 - i) + b * i + 127) / 255; };
        t[i] = qRgb(mix(qRed(c0), qRed(c1)), mix(qGreen(c0), qGreen(c1)), mix(qBlue(c0), qBlue(c1)));
    }
    return t;
}

// Eight output bytes of `on`/0 for each value of a source byte.
struct BitTables {
    std::array<std::array<uchar, 8>, 256> msb{}, lsb{};
    explicit BitTables(uchar on)
    {
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b) {
                // Value 0x80 sets position 0 in msb and position 7 in lsb, as the two 1-bit
                // formats order pixels within a byte from opposite ends.
                msb[v][b] = (v >> (7 - b)) & 1 ? on : 0;
                lsb[v][b] = (v >> b) & 1 ? on : 0;
            }
    }
};

// One row of a two-colour page as bytes of `on` where colour 1 is.
void ExpandRow(const QImage& image, int y, uchar* d, const BitTables& tables, uchar on)
{
    const uchar* s = image.constScanLine(y);
    const int w = image.width();
    if (image.format() == QImage::Format_Indexed8) {
        for (int x = 0; x < w; ++x)
            d[x] = s[x] ? on : 0;
        return;
    }
    const auto& table = image.format() == QImage::Format_Mono ? tables.msb : tables.lsb;
    const int whole = w / 8;
    const int rest = w % 8;
    for (int i = 0; i < whole; ++i)
        std::memcpy(d + i * 8, table[s[i]].data(), 8);
    // For width 19, two whole bytes give 16 pixels and three come from the next byte. Without the
    // check, a width divisible by 8 would read a byte beyond the row's pixels.
    if (rest)
        std::memcpy(d + whole * 8, table[s[whole]].data(), size_t(rest));
}

const BitTables& CoverageTables()
{
    static const BitTables tables(255);
    return tables;
}

} // namespace

bool IsTwoColour(const QImage& image)
{
    if (image.isNull())
        return false;
    if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB)
        return true;
    // An empty palette also counts as two colours; PaletteColour supplies white and black for it.
    return image.format() == QImage::Format_Indexed8 && image.colorCount() <= 2;
}

QRgb PaletteColour(const QImage& image, int index)
{
    const QList<QRgb> table = image.colorTable();
    // The OR makes the colour opaque whatever alpha the palette entry holds.
    if (index < table.size())
        return table[index] | 0xff000000u;
    if (image.depth() == 1 && table.isEmpty())
        return index == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    // Index 1 with a one-entry palette gets that entry's colour, so both colours are then the
    // same.
    return index == 0 ? qRgb(255, 255, 255) : (table.isEmpty() ? qRgb(0, 0, 0) : table[0] | 0xff000000u);
}

QImage MonoToIndexed8(const QImage& image)
{
    QImage out(image.size(), QImage::Format_Indexed8);
    if (out.isNull())
        return out;
    static const BitTables tables(1);
    for (int y = 0; y < image.height(); ++y)
        ExpandRow(image, y, out.scanLine(y), tables, 1);
    // The bytes written above are 0 and 1, so they index this pair directly.
    out.setColorTable({PaletteColour(image, 0), PaletteColour(image, 1)});
    out.setDotsPerMeterX(image.dotsPerMeterX());
    out.setDotsPerMeterY(image.dotsPerMeterY());
    return out;
}

QImage TwoColourCoverage(const QImage& image)
{
    QImage out(image.size(), QImage::Format_Grayscale8);
    if (out.isNull())
        return out;
    for (int y = 0; y < image.height(); ++y)
        ExpandRow(image, y, out.scanLine(y), CoverageTables(), 255);
    return out;
}

QImage ToPaintable(const QImage& image)
{
    if (image.isNull())
        return image;
    if (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32_Premultiplied)
        return image;
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

QImage BoxDownscaleGrey(const QImage& grey, QSize target, const std::atomic<bool>* cancel)
{
    const int sw = grey.width();
    const int sh = grey.height();
    // The inner max keeps clamp's range valid for an empty image, which is turned away just below.
    const int tw = std::clamp(target.width(), 1, std::max(1, sw));
    const int th = std::clamp(target.height(), 1, std::max(1, sh));
    QImage out(tw, th, QImage::Format_Grayscale8);
    if (out.isNull() || grey.isNull())
        return QImage();
    const bool expand = grey.format() != QImage::Format_Grayscale8;
    std::vector<uchar> row(expand ? size_t(sw) : 0);

    std::vector<int> x0(static_cast<size_t>(tw) + 1);
    // Box edges in source columns: 10 columns into 4 give 0, 2, 5, 7, 10, so boxes of 2 and 3
    // cover each column once. The product is 64-bit so that wide images do not overflow it.
    for (int i = 0; i <= tw; ++i)
        x0[size_t(i)] = int(qint64(i) * sw / tw);
    std::vector<uint32_t> sums(static_cast<size_t>(tw));
    for (int j = 0; j < th; ++j) {
        // Polled once per output row; relaxed order is enough because the flag guards no other
        // data.
        if (cancel && cancel->load(std::memory_order_relaxed))
            return QImage();
        const int y0 = int(qint64(j) * sh / th);
        const int y1 = std::max(y0 + 1, int(qint64(j + 1) * sh / th));
        std::fill(sums.begin(), sums.end(), 0u);
        for (int y = y0; y < y1; ++y) {
            const uchar* s = grey.constScanLine(y);
            if (expand) {
                ExpandRow(grey, y, row.data(), CoverageTables(), 255);
                s = row.data();
            }
            for (int i = 0; i < tw; ++i) {
                const int a = x0[size_t(i)];
                const int b = std::max(a + 1, x0[size_t(i) + 1]);
                uint32_t acc = 0;
                for (int x = a; x < b; ++x)
                    acc += s[x];
                sums[size_t(i)] += acc;
            }
        }
        uchar* d = out.scanLine(j);
        const uint32_t rows = uint32_t(y1 - y0);
        for (int i = 0; i < tw; ++i) {
            const uint32_t n = rows * uint32_t(std::max(1, x0[size_t(i) + 1] - x0[size_t(i)]));
            // Adding n / 2 rounds to nearest: three of four pixels at 255 give (765 + 2) / 4 =
            // 191.
            d[i] = uchar((sums[size_t(i)] + n / 2) / n);
        }
    }
    return out;
}

QImage Colourize(const QImage& grey, QRgb colour0, QRgb colour1)
{
    QImage out;
    ColourizeInto(out, grey, colour0, colour1);
    return out;
}

// `grey` must hold one byte per pixel, as each byte is used as an index into the 256 mixed
// colours.
void ColourizeInto(QImage& out, const QImage& grey, QRgb colour0, QRgb colour1)
{
    if (out.size() != grey.size() || out.format() != QImage::Format_RGB32)
        out = QImage(grey.size(), QImage::Format_RGB32);
    if (out.isNull())
        return;
    const auto table = MixTable(colour0, colour1);
    const int w = grey.width();
    const int h = grey.height();
    for (int y = 0; y < h; ++y) {
        const uchar* s = grey.constScanLine(y);
        auto* d = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x)
            d[x] = table[size_t(s[x])];
    }
}

QImage NearestTile(const QImage& page, float factor, QRect area)
{
    QImage out;
    NearestTileInto(out, page, factor, area);
    return out;
}

void NearestTileInto(QImage& out, const QImage& page, float factor, QRect area)
{
    const QImage::Format format =
        page.format() == QImage::Format_ARGB32_Premultiplied ? page.format() : QImage::Format_RGB32;
    if (out.size() != area.size() || out.format() != format)
        out = QImage(area.size(), format);
    if (out.isNull() || page.isNull() || factor <= 0)
        return;
    const double inv = 1.0 / double(factor);
    std::vector<int> cols(static_cast<size_t>(area.width()));
    // Samples at pixel centres: at factor 2, tile columns 0, 1, 2 fall on 0.25, 0.75, 1.25 and so
    // on source columns 0, 0, 1. The clamp keeps edge columns inside the page.
    for (int i = 0; i < area.width(); ++i)
        cols[size_t(i)] = std::clamp(int(std::floor((area.x() + i + 0.5) * inv)), 0, page.width() - 1);
    const QImage::Format f = page.format();
    const bool twoColour = page.depth() != 32;
    const bool bits = f == QImage::Format_Mono || f == QImage::Format_MonoLSB;
    const QRgb c0 = PaletteColour(page, 0);
    const QRgb flip = c0 ^ PaletteColour(page, 1);
    // No source row is -1, so the first tile row is never taken for a repeat of one before it.
    int lastRow = -1;
    for (int j = 0; j < area.height(); ++j) {
        const int sy = std::clamp(int(std::floor((area.y() + j + 0.5) * inv)), 0, page.height() - 1);
        auto* d = reinterpret_cast<QRgb*>(out.scanLine(j));
        // Enlarged, neighbouring rows repeat one source row.
        if (sy == lastRow) {
            std::memcpy(d, out.constScanLine(j - 1), size_t(area.width()) * sizeof(QRgb));
            continue;
        }
        lastRow = sy;
        const uchar* s = page.constScanLine(sy);
        if (!twoColour) {
            const auto* p = reinterpret_cast<const QRgb*>(s);
            for (int i = 0; i < area.width(); ++i)
                d[i] = p[cols[size_t(i)]];
            continue;
        }
        // The colour is chosen without a branch: scanned bits are
        // unpredictable.
        for (int i = 0; i < area.width(); ++i) {
            const int x = cols[size_t(i)];
            quint32 set;
            if (!bits)
                set = s[x] != 0;
            else if (f == QImage::Format_Mono)
                set = (s[x >> 3] >> (7 - (x & 7))) & 1;
            else
                set = (s[x >> 3] >> (x & 7)) & 1;
            // 0u - set is all ones for 1 and zero for 0, so the XOR gives colour 1 or leaves
            // colour 0.
            d[i] = c0 ^ (flip & (0u - set));
        }
    }
}

SharpPicture MakeSharpPicture(const QImage& page, QSize target, const std::atomic<bool>* cancel)
{
    SharpPicture sharp;
    if (page.isNull() || target.isEmpty())
        return sharp;
    if (IsTwoColour(page)) {
        sharp.grey = BoxDownscaleGrey(page, target, cancel);
        // The colours are kept beside the grey so that a later palette change can be noticed by
        // comparing them.
        sharp.colour0 = PaletteColour(page, 0);
        sharp.colour1 = PaletteColour(page, 1);
        if (!sharp.grey.isNull())
            sharp.picture = Colourize(sharp.grey, sharp.colour0, sharp.colour1);
        return sharp;
    }
    // scaled() cannot be interrupted, so the flag is looked at only afterwards and a late result
    // is dropped.
    sharp.picture = page.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (cancel && cancel->load())
        sharp.picture = QImage();
    return sharp;
}

} // namespace dv
