#pragma once

// Text recognition of one page image (Tesseract, Thai and English), behind
// a small interface: no Tesseract header reaches the rest of the server.
// One PageRecognizer per thread; it is slow to make (it loads the language
// data), so a worker keeps its own.

#include "appserver/TextIndex.h"

#include <QImage>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace dv::appserver {

// The languages recognised, as Tesseract names their data.
inline constexpr char kRecognitionLanguages[] = "tha+eng";

// What became of a page given to a recogniser.
struct RecognitionOutcome {
    enum Kind {
        Words,      // recognised: `words` (none when the page holds no text)
        Unreadable, // the page cannot be read as an image: `error` says why
        Cancelled,  // stopped by the caller before it ended
        Failed,     // the recogniser ended on it (a crash): `error` says how
    };
    Kind kind = Words;
    QVector<RecognisedWord> words;
    QString error;
};

// A recognition thread's recogniser: in the server's own process
// (PageRecognizer) or in a child process of it (RecognizerProcess). Each
// reads the image file itself.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // False when the recogniser could not start; Error() says why.
    virtual bool Ok() const = 0;
    virtual QString Error() const = 0;
    // False while the recogniser cannot be started just now (a child
    // process that could not be started again): a page that failed then
    // is not to blame.
    virtual bool Available() const { return true; }
    // Pages of the image file (ImagePageCount); -1 when the recogniser
    // ended on it.
    virtual int PageCount(const QString& path) = 0;
    // Reads page `page` (from 1) of the file and recognises it. `between`
    // is called between words where the recogniser runs on this thread.
    virtual RecognitionOutcome RecogniseFile(const QString& path, int page, const std::atomic<bool>* cancel,
                                             const std::function<void()>& between) = 0;
};

class PageRecognizer final : public TextRecognizer {
public:
    PageRecognizer();
    ~PageRecognizer() override;
    PageRecognizer(const PageRecognizer&) = delete;
    PageRecognizer& operator=(const PageRecognizer&) = delete;

    // False when the recogniser could not start (language data missing);
    // Error() says why.
    bool Ok() const override;
    QString Error() const override;
    int PageCount(const QString& path) override;
    RecognitionOutcome RecogniseFile(const QString& path, int page, const std::atomic<bool>* cancel,
                                     const std::function<void()>& between) override;

    // The words of the page in reading order, each with its box in pixels
    // of `page`. Empty when it holds none, or when `cancel` became true
    // (then `cancelled` is set). `between` is called between words, on this
    // thread: while it waits, the recognition waits.
    QVector<RecognisedWord> Recognise(const QImage& page, const std::atomic<bool>* cancel = nullptr,
                                      bool* cancelled = nullptr, const std::function<void()>& between = {});

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
    QString error_;
};

// Pages of the image file at `path` (frames of a multi-page TIFF; 1 for
// other images); 0 when it is no image this server can read.
int ImagePageCount(const QString& path);

// Reads page `page` (from 1) of the image file; on failure `error` says why.
bool ReadPageImage(const QString& path, int page, QImage& out, QString& error);

} // namespace dv::appserver
