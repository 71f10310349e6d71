#include "viewer/TiffStrips.h"

#include <QFile>
#include <QThread>
#include <QtEndian>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace dv {
namespace {

// Decoding threads besides the caller's; more rarely pays on a page.
constexpr int kMaxHelpers = 3;
// Larger files go the usual way.
constexpr qint64 kMaxFileBytes = qint64(256) << 20;
// The widest page taken.
constexpr uint32_t kMaxWidth = 32767;

// The file as libtiff reads it, through a file of its own per handle.
struct Source {
    QIODevice* file = nullptr;
    // Set by libtiff's error and warning reports for this handle.
    bool errors = false;
    bool warnings = false;
};

tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n)
{
    const qint64 count = static_cast<Source*>(h)->file->read(static_cast<char*>(buf), qint64(n));
    return count < 0 ? tmsize_t(-1) : tmsize_t(count);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t)
{
    return -1;
}

toff_t SeekProc(thandle_t h, toff_t off, int whence)
{
    QIODevice* file = static_cast<Source*>(h)->file;
    qint64 target = qint64(off);
    if (whence == SEEK_CUR)
        target = file->pos() + qint64(off);
    else if (whence == SEEK_END)
        target = file->size() + qint64(off);
    else if (whence != SEEK_SET)
        return toff_t(-1);
    if (target < 0 || !file->seek(target))
        return toff_t(-1);
    return toff_t(target);
}

int CloseProc(thandle_t)
{
    return 0;
}

toff_t SizeProc(thandle_t h)
{
    return toff_t(static_cast<Source*>(h)->file->size());
}

// Strips are read from the file's pages in memory, without a copy.
int MapProc(thandle_t h, void** base, toff_t* size)
{
    auto* file = qobject_cast<QFileDevice*>(static_cast<Source*>(h)->file);
    uchar* at = file && file->size() > 0 ? file->map(0, file->size()) : nullptr;
    if (!at)
        return 0;
    *base = at;
    *size = toff_t(file->size());
    return 1;
}

void UnmapProc(thandle_t h, void* base, toff_t)
{
    if (auto* file = qobject_cast<QFileDevice*>(static_cast<Source*>(h)->file))
        file->unmap(static_cast<uchar*>(base));
}

int OnError(TIFF*, void* user, const char*, const char*, va_list)
{
    static_cast<Source*>(user)->errors = true;
    return 1;
}

int OnWarning(TIFF*, void* user, const char*, const char*, va_list)
{
    static_cast<Source*>(user)->warnings = true;
    return 1;
}

// Writes a row of a G3 or G4 page from its runs (white, black, white, ...,
// from the left edge), in place of libtiff's own routine: the row is put
// together in 64-bit words and stored once, instead of a byte at a time per
// run, which takes a quarter of the decode on a dense scan. Runs are clamped
// to the row in place as libtiff's routine does, since the decoder takes
// them as the next row's reference; the bits past the row's last pixel are
// stored as 0.
void FillRow(unsigned char* row, uint32_t* runs, uint32_t* end, uint32_t width)
{
    constexpr uint32_t kMaxWords = (kMaxWidth + 63) / 64;
    uint64_t words[kMaxWords];
    width = std::min(width, kMaxWidth);
    const uint32_t count = (width + 63) / 64;
    std::fill_n(words, count, uint64_t(0));
    // An odd number of runs ends with a white one; a black one of 0 pairs it.
    if ((end - runs) & 1)
        *end++ = 0;
    uint32_t x = 0;
    for (; runs < end; runs += 2) {
        if (x + runs[0] > width || runs[0] > width)
            runs[0] = width - x;
        x += runs[0];
        if (x + runs[1] > width || runs[1] > width)
            runs[1] = width - x;
        const uint32_t black = runs[1];
        if (black == 0)
            continue;
        const uint32_t last = x + black - 1;
        uint32_t w = x / 64;
        const uint32_t lastWord = last / 64;
        const uint64_t head = ~uint64_t(0) >> (x % 64);
        const uint64_t tail = ~uint64_t(0) << (63 - last % 64);
        if (w == lastWord) {
            words[w] |= head & tail;
        } else {
            words[w++] |= head;
            while (w < lastWord)
                words[w++] = ~uint64_t(0);
            words[w] |= tail;
        }
        x = last + 1;
    }
    // Bit 63 of a word is its leftmost pixel, the first byte's top bit.
    const uint32_t bytes = (width + 7) / 8;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t big = qToBigEndian(words[i]);
        std::memcpy(row + size_t(i) * 8, &big, std::min<size_t>(8, bytes - size_t(i) * 8));
    }
}

// Dots per metre of a resolution in dots per unit, `perMetre` units to the
// metre; 0 for one that is not a positive number an int of dots per metre
// holds.
int DotsPerMetre(float resolution, double perMetre)
{
    const double dpm = double(resolution) * perMetre;
    if (!std::isfinite(dpm) || dpm < 1.0 || dpm > double(std::numeric_limits<int>::max()))
        return 0;
    return int(std::lround(dpm));
}

// The bits past each row's last pixel and the line's padding are not the
// page's: decoders leave there what the memory held (or bits of their own),
// which must not reach a copy, a shrink or a saved page.
void ClearRowEnds(QImage& page)
{
    const int width = page.width();
    const qsizetype used = (width + 7) / 8;
    const uchar lastMask = width % 8 ? uchar(0xff << (8 - width % 8)) : uchar(0xff);
    for (int y = 0; y < page.height(); ++y) {
        uchar* line = page.scanLine(y);
        line[used - 1] &= lastMask;
        std::memset(line + used, 0, size_t(page.bytesPerLine() - used));
    }
}

bool IsGroup3Or4(uint16_t compression)
{
    return compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// A handle of its own over `source`, its reports kept in `source`, at the
// file's page `directory` (0 the first).
TiffHandle Open(Source& source, int directory = 0)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return {};
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &source);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(64) << 20);
    TIFF* tif = TIFFClientOpenExt("page", "r", &source, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                  UnmapProc, options);
    TIFFOpenOptionsFree(options);
    if (tif && directory > 0 && !TIFFSetDirectory(tif, tdir_t(directory))) {
        TIFFClose(tif);
        return {};
    }
    uint16_t compression = COMPRESSION_NONE;
    if (tif && TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression) && IsGroup3Or4(compression))
        TIFFSetField(tif, TIFFTAG_FAXFILLFUNC, FillRow);
    return TiffHandle(tif);
}

bool IsTiff(const QByteArray& bytes)
{
    return bytes.startsWith(QByteArrayLiteral("II\x2A\x00")) || bytes.startsWith(QByteArrayLiteral("MM\x00\x2A"));
}

// What a page's decoding threads share.
struct Job {
    QString path;
    int directory = 0;
    uchar* bits = nullptr;
    qsizetype bytesPerLine = 0;
    tmsize_t rowBytes = 0;
    uint32_t height = 0;
    uint32_t rowsPerStrip = 0;
    uint32_t strips = 0;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};
};

// Decodes strips, the next one not yet taken each time, into the page's rows.
void DecodeStrips(Job& job, TIFF* tif, Source& source)
{
    std::vector<uchar> strip;
    try {
        strip.resize(size_t(job.rowBytes) * job.rowsPerStrip);
    } catch (const std::bad_alloc&) {
        job.failed = true;
        return;
    }
    source.warnings = false;
    while (!job.failed) {
        const uint32_t index = job.next.fetch_add(1);
        if (index >= job.strips)
            return;
        const uint32_t top = index * job.rowsPerStrip;
        const uint32_t rows = std::min(job.rowsPerStrip, job.height - top);
        const tmsize_t want = job.rowBytes * tmsize_t(rows);
        // Anything libtiff reports (a bad code, a short strip) leaves the
        // whole page to the usual reader, which decides what it shows.
        if (TIFFReadEncodedStrip(tif, index, strip.data(), want) != want || source.errors || source.warnings) {
            job.failed = true;
            return;
        }
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(job.bits + qsizetype(top + r) * job.bytesPerLine, strip.data() + qsizetype(r) * job.rowBytes,
                        size_t(job.rowBytes));
    }
}

// Decodes a page kept in one strip row after row straight into its rows.
void DecodeRows(Job& job, TIFF* tif, Source& source)
{
    source.warnings = false;
    for (uint32_t y = 0; y < job.height; ++y) {
        if (TIFFReadScanline(tif, job.bits + qsizetype(y) * job.bytesPerLine, y, 0) != 1 || source.errors ||
            source.warnings) {
            job.failed = true;
            return;
        }
    }
}

// Decodes the strips on this thread and up to kMaxHelpers others, each
// with a handle of its own.
void DecodeSideBySide(Job& job, TIFF* tif, Source& source)
{
    const int helpers = std::clamp(QThread::idealThreadCount() - 1, 0, std::min<int>(kMaxHelpers, int(job.strips) - 1));
    std::vector<std::thread> threads;
    threads.reserve(size_t(helpers));
    try {
        for (int i = 0; i < helpers; ++i)
            threads.emplace_back([&job] {
                QFile ownFile(job.path);
                if (!ownFile.open(QIODevice::ReadOnly)) {
                    job.failed = true;
                    return;
                }
                Source own{&ownFile};
                const TiffHandle mine = Open(own, job.directory);
                if (!mine || own.errors) {
                    job.failed = true;
                    return;
                }
                DecodeStrips(job, mine.get(), own);
            });
    } catch (const std::system_error&) {
        // No more threads to be had: the ones started and this one do it.
    }
    DecodeStrips(job, tif, source);
    for (std::thread& t : threads)
        t.join();
}

} // namespace

bool ReadBilevelTiff(const QString& path, qint64 maxPixels, QImage& out, int page)
{
    // Only the header and the directory are read to decide; most files
    // that are not taken cost no more than that.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes || !IsTiff(file.peek(4)))
        return false;

    Source first{&file};
    const TiffHandle tif = Open(first, page);
    if (!tif || first.errors || TIFFIsTiled(tif.get()))
        return false;
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t photometric = 0, bits = 1, samples = 1;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    uint32_t iccSize = 0;
    void* icc = nullptr;
    if (bits != 1 || samples != 1 || (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK) ||
        TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc))
        return false;
    if (width == 0 || height == 0 || width > 32767 || height > 32767 || qint64(width) * height > maxPixels)
        return false;
    rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, height);
    const uint32_t strips = TIFFNumberOfStrips(tif.get());
    const tmsize_t rowBytes = TIFFScanlineSize(tif.get());
    if (strips < 1 || strips != (height + rowsPerStrip - 1) / rowsPerStrip || rowBytes != tmsize_t((width + 7) / 8))
        return false;

    if (out.size() != QSize(int(width), int(height)) || out.format() != QImage::Format_Mono)
        out = QImage(int(width), int(height), QImage::Format_Mono);
    if (out.isNull())
        return false;
    if (photometric == PHOTOMETRIC_MINISBLACK)
        out.setColorTable({0xff000000, 0xffffffff});
    else
        out.setColorTable({0xffffffff, 0xff000000});

    Job job;
    job.path = path;
    job.directory = page;
    job.bits = out.bits();
    job.bytesPerLine = out.bytesPerLine();
    job.rowBytes = rowBytes;
    job.height = height;
    job.rowsPerStrip = rowsPerStrip;
    job.strips = strips;

    if (strips == 1)
        DecodeRows(job, tif.get(), first);
    else
        DecodeSideBySide(job, tif.get(), first);
    if (job.failed)
        return false;
    ClearRowEnds(out);

    float resX = 0, resY = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &resX) && TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &resY)) {
        const double perMetre = unit == RESUNIT_CENTIMETER ? 100.0 : unit == RESUNIT_INCH ? 100.0 / 2.54 : 0.0;
        const int x = DotsPerMetre(resX, perMetre);
        const int y = DotsPerMetre(resY, perMetre);
        // A resolution no page has (or none at all) is ignored: the page
        // keeps the default.
        if (x > 0 && y > 0) {
            out.setDotsPerMeterX(x);
            out.setDotsPerMeterY(y);
        }
    }
    return true;
}

} // namespace dv
