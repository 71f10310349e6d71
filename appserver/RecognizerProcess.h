#pragma once

// Text recognition in a child process of the server's ("docserver
// recognize-pages"): the child reads the image file and recognises it, so a
// file that brings the image decoder or the recogniser down ends only the
// child, not the server and every user's calls with it; and the child can
// be stopped outright while the server serves calls (RecognitionPause).
// The two speak over a socket pair, one request at a time.

#include "appserver/Recognizer.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <sys/types.h>

namespace dv::appserver {

class RecognitionPause;

// The command word that makes docserver a recognition child.
inline constexpr char kRecognizeCommand[] = "recognize-pages";
// The descriptor a child is given its socket on.
inline constexpr int kRecognizerSocket = 3;
// Processor time a child may spend on one page before it is ended (and the
// page counted as a failed attempt): a page takes seconds.
inline constexpr int kPageCpuSeconds = 300;

// The child's side: answers requests on `socket` until it closes. The exit
// code of the command.
int RunRecognizerChild(int socket);

class RecognizerProcess final : public TextRecognizer {
public:
    // Starts `program` as a child and waits until its recogniser is loaded
    // (or `stop` becomes true). `pause` (may be null) holds it back while
    // calls are served.
    RecognizerProcess(QString program, RecognitionPause* pause, const std::atomic<bool>* stop);
    ~RecognizerProcess() override; // ends the child
    RecognizerProcess(const RecognizerProcess&) = delete;
    RecognizerProcess& operator=(const RecognizerProcess&) = delete;

    // False when the child cannot recognise at all (no language data, a
    // program of another version); Error() says why.
    bool Ok() const override;
    QString Error() const override;
    // False while the last start of a child failed (Error() says why); the
    // next request tries again.
    bool Available() const override;
    // A child that ended is started again for the next page.
    int PageCount(const QString& path) override;
    RecognitionOutcome RecogniseFile(const QString& path, int page, const std::atomic<bool>* cancel,
                                     const std::function<void()>& between) override;

    // The running child's process id; 0 when none runs.
    pid_t Pid() const { return pid_; }

private:
    bool Start();
    // Ends the child (killed) and reaps it; a text saying how it ended.
    QString End();
    // One request and its reply; false when the child ended (`error` says
    // how) or `cancel` became true (`cancelled`).
    bool Ask(const QByteArray& request, QByteArray& reply, const std::atomic<bool>* cancel, bool* cancelled,
             QString& error);

    const QString program_;
    RecognitionPause* const pause_;
    const std::atomic<bool>* const stop_;
    pid_t pid_ = 0;
    int socket_ = -1;
    bool ok_ = true;
    bool available_ = false;
    QString error_;
};

} // namespace dv::appserver
