/*
 * Reads one page of an image file and finds the words on it with Tesseract. RecogniseFile loads
 * the page through ReadPageImage, passes it to Recognise and reports the words, a read error or a
 * cancellation. The loaded engine is kept from page to page, and its image and results are cleared
 * after each. One PageRecognizer must not be used by two threads at once, since they would share
 * that engine.
 */
#include "appserver/Recognizer.h"

#include <QImageReader>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

namespace dv::appserver {

namespace {

// Words recognised with less confidence (0 to 100) are mostly the strokes of
// ruled lines and boxes, not text.
constexpr float kMinConfidence = 30.0F;
// Largest page recognised (pixels): an A3 sheet at 600 dpi is 70 megapixels.
constexpr qint64 kMaxPagePixels = 200LL * 1000 * 1000;
// The resolution assumed for an image that does not say its own.
constexpr int kDefaultDpi = 300;

// What Tesseract's monitor asks about between words.
struct Monitor {
    const std::atomic<bool>* cancel;
    // A reference to the caller's function, which has to outlive the Recognize call that uses it.
    const std::function<void()>& between;
    bool Cancelled() const { return cancel && cancel->load(); }
};

// Returning true makes Tesseract stop. The flag is read again after between, because that call may
// take a while and the cancellation may come during it.
bool CancelRequested(void* monitor, int)
{
    const auto* m = static_cast<const Monitor*>(monitor);
    if (m->between && !m->Cancelled())
        m->between();
    return m->Cancelled();
}

} // namespace

struct PageRecognizer::Engine {
    tesseract::TessBaseAPI api;
};

PageRecognizer::PageRecognizer() : engine_(std::make_unique<Engine>())
{
    // Tesseract runs parts of a page on threads of its own (OpenMP); the
    // worker's threads are the bound, so each page keeps to its thread.
    omp_set_max_active_levels(0);
    if (engine_->api.Init(nullptr, kRecognitionLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
        error_ = QStringLiteral("the text recognition data for Thai and English (tesseract-ocr-tha, "
                                "tesseract-ocr-eng) cannot be loaded");
        // With no engine, Ok() is false and Recognise returns an empty list without reporting an
        // error, so callers need Ok() to tell this from a blank page.
        engine_.reset();
        return;
    }
    engine_->api.SetPageSegMode(tesseract::PSM_AUTO);
    // Quiet: its own messages would go to standard error unasked.
    engine_->api.SetVariable("debug_file", "/dev/null");
}

PageRecognizer::~PageRecognizer()
{
    if (engine_)
        engine_->api.End();
}

bool PageRecognizer::Ok() const
{
    return engine_ != nullptr;
}

QString PageRecognizer::Error() const
{
    return error_;
}

QVector<RecognisedWord> PageRecognizer::Recognise(const QImage& page, const std::atomic<bool>* cancel, bool* cancelled,
                                                  const std::function<void()>& between)
{
    QVector<RecognisedWord> words;
    if (cancelled)
        *cancelled = false;
    if (!engine_ || page.isNull())
        return words;
    omp_set_max_active_levels(0);
    // Grey gives one byte per pixel. Qt pads rows to a multiple of four bytes, so a page 1001
    // pixels wide has rows of 1004 bytes; that is why bytesPerLine is passed and not the width.
    const QImage grey = page.convertToFormat(QImage::Format_Grayscale8);
    tesseract::TessBaseAPI& api = engine_->api;
    api.SetImage(grey.constBits(), grey.width(), grey.height(), 1, int(grey.bytesPerLine()));
    // Dots per metre to dots per inch, rounded: 11811 * 0.0254 + 0.5 = 300.4, giving 300.
    const int dpi = page.dotsPerMeterX() > 0 ? int(page.dotsPerMeterX() * 0.0254 + 0.5) : kDefaultDpi;
    // A resolution outside 70 to 2400 is taken for a wrong entry in the file and replaced by the
    // default.
    api.SetSourceResolution(dpi >= 70 && dpi <= 2400 ? dpi : kDefaultDpi);
    tesseract::ETEXT_DESC monitor;
    Monitor asked{cancel, between};
    if (cancel || between) {
        monitor.cancel = &CancelRequested;
        monitor.cancel_this = &asked;
    }
    const int status = api.Recognize(&monitor);
    // Looked at before the status, so a cancelled page is reported as cancelled whatever Recognize
    // returned, and its partial words are dropped.
    if (cancel && cancel->load()) {
        if (cancelled)
            *cancelled = true;
        // Frees the image and the results but keeps the language data loaded for the next page.
        api.Clear();
        return words;
    }
    if (status != 0) {
        api.Clear();
        return words;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            // GetUTF8Text hands over an array the caller must delete, hence the char[] form.
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
            // In a do-while loop, continue goes to the condition, so Next still moves on from a
            // skipped word.
            if (!text || it->Confidence(tesseract::RIL_WORD) < kMinConfidence)
                continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom))
                continue;
            const QString t = QString::fromUtf8(text.get()).trimmed();
            // Tesseract gives edges, QRect takes a size: left 100 and right 160 become a width of
            // 60.
            if (!t.isEmpty())
                words.append({t, QRect(left, top, right - left, bottom - top)});
        } while (it->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return words;
}

int PageRecognizer::PageCount(const QString& path)
{
    return ImagePageCount(path);
}

RecognitionOutcome PageRecognizer::RecogniseFile(const QString& path, int page, const std::atomic<bool>* cancel,
                                                 const std::function<void()>& between)
{
    RecognitionOutcome outcome;
    QImage image;
    if (!ReadPageImage(path, page, image, outcome.error)) {
        outcome.kind = RecognitionOutcome::Unreadable;
        return outcome;
    }
    bool cancelled = false;
    outcome.words = Recognise(image, cancel, &cancelled, between);
    if (cancelled)
        outcome.kind = RecognitionOutcome::Cancelled;
    return outcome;
}

int ImagePageCount(const QString& path)
{
    QImageReader reader(path);
    if (!reader.canRead())
        return 0;
    // imageCount may be 0 for a format that cannot tell its number of images; a readable file
    // still has at least one page.
    return std::max(1, reader.imageCount());
}

bool ReadPageImage(const QString& path, int page, QImage& out, QString& error)
{
    QImageReader reader(path);
    if (!reader.canRead()) {
        error = QStringLiteral("not an image this server can read");
        return false;
    }
    // Pages count from 1 and the reader from 0, so page 3 is jumpToImage(2). Page 1 needs no jump,
    // which also suits formats that cannot jump.
    if (page > 1 && !reader.jumpToImage(page - 1)) {
        error = QStringLiteral("the file has no page %1").arg(page);
        return false;
    }
    const QSize size = reader.size();
    // The size is asked for before decoding, so an oversized page is refused without allocating
    // its pixels. The cast comes first because 50000 by 50000 is 2.5 billion, more than an int
    // holds.
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxPagePixels) {
        error = QStringLiteral("the page is too large to recognise");
        return false;
    }
    // A file that claims no size is refused by the reader's own allocation limit.
    if (!reader.read(&out) || out.isNull()) {
        error = reader.errorString();
        return false;
    }
    return true;
}

} // namespace dv::appserver
