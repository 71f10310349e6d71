#include "viewer/ImageScale.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QtEndian>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DV_HAVE_AVX2_PATH 1
#endif

namespace dv {

namespace {

std::array<QRgb, 256> MixTable(QRgb c0, QRgb c1)
{
    std::array<QRgb, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const auto mix = [i](int a, int b) { return (a * (255 - i) + b * i + 127) / 255; };
        t[i] = qRgb(mix(qRed(c0), qRed(c1)), mix(qGreen(c0), qGreen(c1)), mix(qBlue(c0), qBlue(c1)));
    }
    return t;
}

} // namespace

bool IsTwoColour(const QImage& image)
{
    if (image.isNull())
        return false;
    if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB)
        return true;
    return image.format() == QImage::Format_Indexed8 && image.colorCount() <= 2;
}

QRgb PaletteColour(const QImage& image, int index)
{
    const QList<QRgb> table = image.colorTable();
    if (index < table.size())
        return table[index] | 0xff000000u;
    if (image.depth() == 1 && table.isEmpty())
        return index == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    return index == 0 ? qRgb(255, 255, 255) : (table.isEmpty() ? qRgb(0, 0, 0) : table[0] | 0xff000000u);
}

namespace {

// Eight output bytes of `on`/0 for each value of a source byte.
struct BitTables {
    std::array<std::array<uchar, 8>, 256> msb{}, lsb{};
    explicit BitTables(uchar on)
    {
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b) {
                msb[v][b] = (v >> (7 - b)) & 1 ? on : 0;
                lsb[v][b] = (v >> b) & 1 ? on : 0;
            }
    }
};

void ExpandBits(const QImage& image, QImage& out, const BitTables& tables)
{
    const auto& table = image.format() == QImage::Format_Mono ? tables.msb : tables.lsb;
    const int w = image.width();
    const int whole = w / 8;
    const int rest = w % 8;
    for (int y = 0; y < image.height(); ++y) {
        const uchar* s = image.constScanLine(y);
        uchar* d = out.scanLine(y);
        for (int i = 0; i < whole; ++i)
            std::memcpy(d + i * 8, table[s[i]].data(), 8);
        if (rest)
            std::memcpy(d + whole * 8, table[s[whole]].data(), size_t(rest));
    }
}

} // namespace

QImage MonoToIndexed8(const QImage& image)
{
    QImage out(image.size(), QImage::Format_Indexed8);
    if (out.isNull())
        return out;
    static const BitTables tables(1);
    ExpandBits(image, out, tables);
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
    const int w = image.width();
    if (image.format() == QImage::Format_Indexed8) {
        for (int y = 0; y < image.height(); ++y) {
            const uchar* s = image.constScanLine(y);
            uchar* d = out.scanLine(y);
            for (int x = 0; x < w; ++x)
                d[x] = s[x] ? 255 : 0;
        }
        return out;
    }
    static const BitTables tables(255);
    ExpandBits(image, out, tables);
    return out;
}

QImage LargeImage(QSize size, QImage::Format format)
{
#ifdef __linux__
    const int bits = QImage::toPixelFormat(format).bitsPerPixel();
    const qsizetype bpl = (qsizetype(size.width()) * bits + 31) / 32 * 4;
    const size_t bytes = size_t(bpl) * size_t(std::max(0, size.height()));
    if (size.isEmpty() || bits <= 0 || bytes < kLargeImageBytes)
        return QImage(size, format);
    // Whole 2 MB pages of memory, so that reading a window's worth of rows
    // spread over a large page costs few address-translation misses.
    constexpr size_t kHugePage = size_t(2) << 20;
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (!memory)
        return QImage(size, format);
    madvise(memory, rounded, MADV_HUGEPAGE);
    return QImage(
        static_cast<uchar*>(memory), size.width(), size.height(), bpl, format, [](void* p) { std::free(p); }, memory);
#else
    return QImage(size, format);
#endif
}

QImage ToPaintable(const QImage& image)
{
    if (image.isNull())
        return image;
    if (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32_Premultiplied)
        return image;
    // An opaque two-colour page becomes its two colours, straight into
    // large pages.
    if (IsTwoColour(image) && !image.hasAlphaChannel()) {
        QImage out = LargeImage(image.size(), QImage::Format_RGB32);
        if (out.isNull())
            return out;
        NearestInto(out, QPoint(0, 0), image, 1.0f, image.rect());
        return out;
    }
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
}

QImage BoxDownscaleGrey(const QImage& grey, QSize target)
{
    const int sw = grey.width();
    const int sh = grey.height();
    const int tw = std::clamp(target.width(), 1, std::max(1, sw));
    const int th = std::clamp(target.height(), 1, std::max(1, sh));
    QImage out(tw, th, QImage::Format_Grayscale8);
    if (out.isNull() || grey.isNull())
        return QImage();

    std::vector<int> x0(static_cast<size_t>(tw) + 1);
    for (int i = 0; i <= tw; ++i)
        x0[size_t(i)] = int(qint64(i) * sw / tw);
    std::vector<uint32_t> sums(static_cast<size_t>(tw));
    for (int j = 0; j < th; ++j) {
        const int y0 = int(qint64(j) * sh / th);
        const int y1 = std::max(y0 + 1, int(qint64(j + 1) * sh / th));
        std::fill(sums.begin(), sums.end(), 0u);
        for (int y = y0; y < y1; ++y) {
            const uchar* s = grey.constScanLine(y);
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
            d[i] = uchar((sums[size_t(i)] + n / 2) / n);
        }
    }
    return out;
}

QImage Colourize(const QImage& grey, QRgb colour0, QRgb colour1)
{
    QImage out = LargeImage(grey.size(), QImage::Format_RGB32);
    if (out.isNull())
        return out;
    const auto table = MixTable(colour0, colour1);
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* s = grey.constScanLine(y);
        auto* d = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < grey.width(); ++x)
            d[x] = table[s[x]];
    }
    return out;
}

QImage NearestTile(const QImage& page, float factor, QRect area)
{
    QImage out;
    NearestTileInto(out, page, factor, area);
    return out;
}

namespace {

// Columns of a nearest-neighbour row in blocks of eight: a block whose
// eight source pixels lie within eight neighbours is one load and one
// permute; others are copied pixel by pixel.
struct ColumnBlocks {
    std::vector<int> start;                // first source column of the block, or -1
    std::vector<std::array<int, 8>> lanes; // offsets from start
};

ColumnBlocks MakeBlocks(const std::vector<int>& cols, int sourceWidth)
{
    ColumnBlocks b;
    const size_t n = cols.size() / 8;
    b.start.resize(n);
    b.lanes.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const int first = cols[k * 8];
        const int last = cols[k * 8 + 7];
        if (last - first >= 8 || first + 8 > sourceWidth) {
            b.start[k] = -1;
            continue;
        }
        b.start[k] = first;
        for (int l = 0; l < 8; ++l)
            b.lanes[k][size_t(l)] = cols[k * 8 + size_t(l)] - first;
    }
    return b;
}

#ifdef DV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) void GatherRowAvx2(QRgb* d, const QRgb* p, const std::vector<int>& cols,
                                                   const ColumnBlocks& blocks)
{
    const size_t n = blocks.start.size();
    for (size_t k = 0; k < n; ++k) {
        QRgb* out = d + k * 8;
        const int first = blocks.start[k];
        if (first < 0) {
            for (size_t l = 0; l < 8; ++l)
                out[l] = p[cols[k * 8 + l]];
            continue;
        }
        const __m256i src = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + first));
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks.lanes[k].data()));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(src, idx));
    }
    for (size_t i = n * 8; i < cols.size(); ++i)
        d[i] = p[cols[i]];
}

bool HaveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

// Columns from..to of a two-colour row: colour 0, or colour 0 ^ flip where
// the pixel is set (a whole byte for 8-bit pages, one bit otherwise).
void TwoColourRow(QRgb* d, const uchar* row, const int* words, const int* shifts, size_t from, size_t to, QRgb c0,
                  QRgb flip, bool bytes)
{
    const quint32 mask = bytes ? 0xffu : 1u;
    for (size_t i = from; i < to; ++i) {
        quint32 v;
        std::memcpy(&v, row + size_t(words[i]) * 4, sizeof v);
        d[i] = c0 ^ (flip & (0u - QRgb(((qFromLittleEndian(v) >> shifts[i]) & mask) != 0)));
    }
}

#ifdef DV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) void TwoColourRowAvx2(QRgb* d, const uchar* row, const std::vector<int>& words,
                                                      const std::vector<int>& shifts, QRgb c0, QRgb flip, bool bytes)
{
    const size_t n = words.size() / 8 * 8;
    const __m256i base = _mm256_set1_epi32(int(c0));
    const __m256i toggle = _mm256_set1_epi32(int(flip));
    const __m256i mask = _mm256_set1_epi32(bytes ? 0xff : 1);
    const __m256i zero = _mm256_setzero_si256();
    for (size_t i = 0; i < n; i += 8) {
        const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words.data() + i));
        const __m256i sh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shifts.data() + i));
        const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), idx, 4);
        const __m256i set = _mm256_and_si256(_mm256_srlv_epi32(v, sh), mask);
        // All ones where the pixel is set.
        const __m256i on = _mm256_xor_si256(_mm256_cmpeq_epi32(set, zero), _mm256_set1_epi32(-1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_xor_si256(base, _mm256_and_si256(toggle, on)));
    }
    TwoColourRow(d, row, words.data(), shifts.data(), n, words.size(), c0, flip, bytes);
}
#endif

// 1-bit rows in blocks of eight columns: lanes 0-3 and lanes 4-7 each read
// one 32-bit word at the byte of their first pixel, so a block needs no
// gather as long as four neighbouring columns lie within 25 source bits
// (any factor down to about 0.2). Blocks that do not fit, or whose words
// would pass the end of the line, take the pixel-by-pixel path.
struct BitBlocks {
    std::vector<int> byte0, byte1; // per block
    std::vector<int> shifts;       // per column, within its half's word
    std::vector<unsigned char> ok; // per block
};

BitBlocks MakeBitBlocks(const std::vector<int>& cols, bool msbFirst, int bytesPerLine)
{
    BitBlocks b;
    const size_t n = cols.size() / 8;
    b.byte0.resize(n);
    b.byte1.resize(n);
    b.ok.resize(n);
    b.shifts.resize(n * 8);
    for (size_t k = 0; k < n; ++k) {
        bool fits = true;
        for (int half = 0; half < 2; ++half) {
            const int byte = cols[k * 8 + size_t(half) * 4] >> 3;
            (half ? b.byte1 : b.byte0)[k] = byte;
            fits = fits && byte + 4 <= bytesPerLine;
            for (int l = 0; l < 4; ++l) {
                const size_t i = k * 8 + size_t(half) * 4 + size_t(l);
                const int offset = cols[i] - byte * 8; // bit offset from the word's first bit
                fits = fits && offset >= 0 && offset < 32;
                b.shifts[i] = msbFirst ? 31 - offset : offset;
            }
        }
        b.ok[k] = fits;
    }
    return b;
}

#ifdef DV_HAVE_AVX2_PATH
__attribute__((target("avx2"))) void BitRowAvx2(QRgb* d, const uchar* row, const BitBlocks& b, bool msbFirst,
                                                const int* words, const int* wordShifts, size_t columns, QRgb c0,
                                                QRgb flip)
{
    const __m256i base = _mm256_set1_epi32(int(c0));
    const __m256i toggle = _mm256_set1_epi32(int(flip));
    const __m256i one = _mm256_set1_epi32(1);
    const size_t n = b.ok.size();
    for (size_t k = 0; k < n; ++k) {
        if (!b.ok[k]) {
            TwoColourRow(d, row, words, wordShifts, k * 8, k * 8 + 8, c0, flip, false);
            continue;
        }
        quint32 w0, w1;
        std::memcpy(&w0, row + b.byte0[k], sizeof w0);
        std::memcpy(&w1, row + b.byte1[k], sizeof w1);
        if (msbFirst) {
            w0 = qFromBigEndian(w0);
            w1 = qFromBigEndian(w1);
        } else {
            w0 = qFromLittleEndian(w0);
            w1 = qFromLittleEndian(w1);
        }
        const __m256i v =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(int(w0))), _mm_set1_epi32(int(w1)), 1);
        const __m256i sh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.shifts.data() + k * 8));
        const __m256i on = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_srlv_epi32(v, sh), one), one);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k * 8),
                            _mm256_xor_si256(base, _mm256_and_si256(toggle, on)));
    }
    TwoColourRow(d, row, words, wordShifts, n * 8, columns, c0, flip, false);
}
#endif

// Rows are shared out only when there are enough pixels to outweigh
// waking the pool's threads.
constexpr qint64 kBandPixels = 256 * 1024;
// Rows a band has at least; a picture is split into at most kMaxBands.
constexpr int kMinBandRows = 16;
constexpr int kMaxBands = 16;

// What the calling thread and the pool's threads share while rows are drawn.
// A thread takes the next band until none is left; one that wakes after the
// last was taken finds nothing to do and touches only this record, which it
// holds a share of, so the caller need not wait for it.
struct Bands {
    std::atomic<int> next{0};
    int count = 0;
    int rows = 0;
    const std::function<void(int, int)>* fn = nullptr;
    QSemaphore done; // one for each band finished by a pool thread
    // Draws bands until none is left; returns how many it drew.
    int Drain()
    {
        int drawn = 0;
        for (int k = next.fetch_add(1); k < count; k = next.fetch_add(1), ++drawn)
            (*fn)(rows * k / count, rows * (k + 1) / count);
        return drawn;
    }
};

// Runs `rows` rows as fn(first, end) in bands shared between the calling
// thread and `pool`'s threads, and returns when all are drawn. The caller
// starts at once and draws what the others have not taken, so threads that
// are slow to wake cost nothing but their wake-up.
void ForRowBands(QThreadPool* pool, int rows, qint64 pixels, const std::function<void(int, int)>& fn)
{
    const int count = std::min(kMaxBands, rows / kMinBandRows);
    if (!pool || pool->maxThreadCount() <= 0 || pixels < kBandPixels || count < 2) {
        fn(0, rows);
        return;
    }
    auto bands = std::make_shared<Bands>();
    bands->count = count;
    bands->rows = rows;
    bands->fn = &fn;
    for (int k = 0; k < std::min(pool->maxThreadCount(), count - 1); ++k)
        if (!pool->tryStart([bands] { bands->done.release(bands->Drain()); }))
            break;
    const int own = bands->Drain();
    // Bands taken by the others may still be being drawn.
    bands->done.acquire(count - own);
}

} // namespace

void NearestTileInto(QImage& out, const QImage& page, float factor, QRect area)
{
    const QImage::Format format =
        page.format() == QImage::Format_ARGB32_Premultiplied ? page.format() : QImage::Format_RGB32;
    if (out.size() != area.size() || out.format() != format)
        out = QImage(area.size(), format);
    NearestInto(out, QPoint(0, 0), page, factor, area);
}

void NearestInto(QImage& out, QPoint at, const QImage& page, float factor, QRect area, QThreadPool* pool)
{
    if (out.isNull() || page.isNull() || factor <= 0 || out.depth() != 32 ||
        !out.rect().contains(QRect(at, area.size())))
        return;
    const QRgb c0 = PaletteColour(page, 0);
    const QRgb c1 = PaletteColour(page, 1);
    const double inv = 1.0 / double(factor);
    std::vector<int> cols(static_cast<size_t>(area.width()));
    for (int i = 0; i < area.width(); ++i)
        cols[size_t(i)] = std::clamp(int(std::floor((area.x() + i + 0.5) * inv)), 0, page.width() - 1);
    const QImage::Format f = page.format();
#ifdef DV_HAVE_AVX2_PATH
    const bool vector = page.depth() == 32 && HaveAvx2();
    const ColumnBlocks blocks = vector ? MakeBlocks(cols, page.width()) : ColumnBlocks{};
#endif
    // Two-colour rows: the aligned 32-bit word holding each column's pixel
    // and the pixel's bit in it (words never reach past the padded line);
    // the colour is chosen without a branch, as scanned bits are
    // unpredictable.
    const bool twoColour = page.depth() != 32;
    std::vector<int> words;
    std::vector<int> shifts;
    if (twoColour) {
        const bool bits = f == QImage::Format_Mono || f == QImage::Format_MonoLSB;
        words.resize(cols.size());
        shifts.resize(cols.size());
        for (size_t i = 0; i < cols.size(); ++i) {
            const int x = cols[i];
            const int byte = bits ? x >> 3 : x;
            const int bit = f == QImage::Format_Mono ? 7 - (x & 7) : f == QImage::Format_MonoLSB ? (x & 7) : 0;
            words[i] = byte >> 2;
            shifts[i] = (byte & 3) * 8 + bit;
        }
    }
#ifdef DV_HAVE_AVX2_PATH
    const bool bitRows = (f == QImage::Format_Mono || f == QImage::Format_MonoLSB) && HaveAvx2();
    const BitBlocks bitBlocks =
        bitRows ? MakeBitBlocks(cols, f == QImage::Format_Mono, int(page.bytesPerLine())) : BitBlocks{};
#endif
    const QRgb flip = c0 ^ c1;
    // Row addresses are taken once here: scanLine() on `out` is not for
    // several threads at a time.
    uchar* const outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    const auto outRow = [&](int j) { return reinterpret_cast<QRgb*>(outBits + (at.y() + j) * outStride) + at.x(); };
    ForRowBands(pool, area.height(), qint64(area.width()) * area.height(), [&](int first, int end) {
        int lastRow = -1;
        for (int j = first; j < end; ++j) {
            const int sy = std::clamp(int(std::floor((area.y() + j + 0.5) * inv)), 0, page.height() - 1);
            QRgb* const d = outRow(j);
            // Enlarged, neighbouring rows repeat one source row.
            if (sy == lastRow) {
                std::memcpy(d, outRow(j - 1), size_t(area.width()) * sizeof(QRgb));
                continue;
            }
            lastRow = sy;
            const uchar* s = page.constScanLine(sy);
            if (!twoColour) {
                const auto* p = reinterpret_cast<const QRgb*>(s);
#ifdef DV_HAVE_AVX2_PATH
                if (vector) {
                    GatherRowAvx2(d, p, cols, blocks);
                    continue;
                }
#endif
                for (int i = 0; i < area.width(); ++i)
                    d[i] = p[cols[size_t(i)]];
            } else {
                const bool bytes = f != QImage::Format_Mono && f != QImage::Format_MonoLSB;
#ifdef DV_HAVE_AVX2_PATH
                if (bitRows) {
                    BitRowAvx2(d, s, bitBlocks, f == QImage::Format_Mono, words.data(), shifts.data(), cols.size(), c0,
                               flip);
                    continue;
                }
                if (HaveAvx2()) {
                    TwoColourRowAvx2(d, s, words, shifts, c0, flip, bytes);
                    continue;
                }
#endif
                TwoColourRow(d, s, words.data(), shifts.data(), 0, cols.size(), c0, flip, bytes);
            }
        }
    });
}

void CopyInto(QImage& out, QPoint at, const QImage& source, QRect area, QThreadPool* pool)
{
    if (out.isNull() || out.depth() != 32 || source.format() != QImage::Format_RGB32 || !source.rect().contains(area) ||
        !out.rect().contains(QRect(at, area.size())))
        return;
    uchar* const outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    ForRowBands(pool, area.height(), qint64(area.width()) * area.height(), [&](int first, int end) {
        for (int j = first; j < end; ++j)
            std::memcpy(outBits + (at.y() + j) * outStride + at.x() * 4,
                        source.constScanLine(area.y() + j) + area.x() * 4, size_t(area.width()) * 4);
    });
}

} // namespace dv
