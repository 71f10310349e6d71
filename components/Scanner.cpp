#include "components/Scanner.h"

#include <QByteArray>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <signal.h>

// SANE backends that read the device on a thread of their own (sanei_thread)
// switch that thread to asynchronous cancellation, and sane_cancel (also
// called by sane_read at the end of a page) cancels it wherever it is. A
// reader cancelled inside malloc or free dies holding its heap's lock, blocks
// on that lock again in its own exit, and sane_cancel waits for it forever.
// Asynchronous cancellation is only safe in code that calls no such
// function, so a SANE backend's thread gets deferred cancellation instead:
// it stops at its next write or sleep. Every other caller is passed through.
// The executable exports this function (see CMakeLists.txt), so the backends
// the dll backend loads later bind to it.
extern "C" int pthread_setcanceltype(int type, int* oldtype)
{
    using SetCancelType = int (*)(int, int*);
    static const auto next = reinterpret_cast<SetCancelType>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
    if (!next)
        return EINVAL;
    Dl_info caller{};
    if (type == PTHREAD_CANCEL_ASYNCHRONOUS && dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
        std::strstr(caller.dli_fname, "/libsane-"))
        type = PTHREAD_CANCEL_DEFERRED;
    return next(type, oldtype);
}

namespace dv {

namespace {

// The largest page we accept from a scanner: a colour A3 page at 600 dpi.
constexpr qint64 kMaxPageBytes = qint64(512) * 1024 * 1024;

QString StatusText(SANE_Status status)
{
    return QString::fromLatin1(sane_strstatus(status));
}

// One SANE session for one call: sane_init now, sane_exit when done.
class SaneSession {
public:
    SaneSession()
    {
        SANE_Int version = 0;
        status_ = sane_init(&version, nullptr);
    }
    ~SaneSession()
    {
        if (status_ == SANE_STATUS_GOOD)
            sane_exit();
    }
    SaneSession(const SaneSession&) = delete;
    SaneSession& operator=(const SaneSession&) = delete;
    SANE_Status Status() const { return status_; }

private:
    SANE_Status status_ = SANE_STATUS_INVAL;
};

// Keeps SIGPIPE blocked on this thread while it lives. A backend's reader
// thread, started by sane_start, inherits the mask: when sane_cancel closes
// the pipe the reader writes the page into, the reader gets EPIPE instead of
// a signal that would run whatever handler the process has (the backend only
// ignores SIGPIPE for a process that has none).
class SigpipeBlocked {
public:
    SigpipeBlocked()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t old_{};
};

SANE_Status StartFrame(SANE_Handle h)
{
    const SigpipeBlocked blocked;
    return sane_start(h);
}

// An open device; cancels any scan and closes it when done.
class SaneDevice {
public:
    explicit SaneDevice(const QString& name)
    {
        const QByteArray n = name.toUtf8();
        status_ = sane_open(n.constData(), &handle_);
        if (status_ != SANE_STATUS_GOOD)
            handle_ = nullptr;
    }
    ~SaneDevice()
    {
        if (handle_) {
            sane_cancel(handle_);
            sane_close(handle_);
        }
    }
    SaneDevice(const SaneDevice&) = delete;
    SaneDevice& operator=(const SaneDevice&) = delete;
    SANE_Handle Handle() const { return handle_; }
    SANE_Status Status() const { return status_; }

private:
    SANE_Handle handle_ = nullptr;
    SANE_Status status_ = SANE_STATUS_INVAL;
};

// The device's option called `name`: its number, 0 when it has none, -1
// when its options cannot be read.
SANE_Int FindOption(SANE_Handle h, const char* name, const SANE_Option_Descriptor** descriptor)
{
    SANE_Int count = 0;
    if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return -1;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
        if (d && d->name && std::strcmp(d->name, name) == 0) {
            *descriptor = d;
            return i;
        }
    }
    return 0;
}

QString SetOption(SANE_Handle h, const QString& name, const QVariant& value)
{
    const QByteArray wanted = name.toLatin1();
    const SANE_Option_Descriptor* d = nullptr;
    const SANE_Int i = FindOption(h, wanted.constData(), &d);
    if (i < 0)
        return QStringLiteral("The scanner's options cannot be read.");
    if (i == 0)
        return QStringLiteral("The scanner has no option \"%1\".").arg(name);
    if (!SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap))
        return QStringLiteral("The scanner option \"%1\" cannot be set now.").arg(name);
    SANE_Status st = SANE_STATUS_INVAL;
    SANE_Int info = 0;
    switch (d->type) {
    case SANE_TYPE_BOOL: {
        SANE_Word w = value.toBool() ? SANE_TRUE : SANE_FALSE;
        st = sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info);
        break;
    }
    case SANE_TYPE_INT: {
        SANE_Word w = value.toInt();
        st = sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info);
        break;
    }
    case SANE_TYPE_FIXED: {
        SANE_Word w = SANE_FIX(value.toDouble());
        st = sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info);
        break;
    }
    case SANE_TYPE_STRING: {
        QByteArray buf = value.toString().toUtf8();
        if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
            bool offered = false;
            QStringList choices;
            for (const SANE_String_Const* c = d->constraint.string_list; c && *c; ++c) {
                choices << QString::fromUtf8(*c);
                offered = offered || buf == *c;
            }
            if (!offered)
                return QStringLiteral("The scanner refused option \"%1\": it offers %2.")
                    .arg(name, choices.join(QStringLiteral(", ")));
        }
        if (buf.size() >= d->size)
            return QStringLiteral("The value of scanner option \"%1\" is too long.").arg(name);
        buf.resize(d->size, '\0');
        st = sane_control_option(h, i, SANE_ACTION_SET_VALUE, buf.data(), &info);
        break;
    }
    default:
        return QStringLiteral("The scanner option \"%1\" cannot be set.").arg(name);
    }
    if (st != SANE_STATUS_GOOD)
        return QStringLiteral("The scanner refused option \"%1\": %2").arg(name, StatusText(st));
    return {};
}

// The device's "resolution" option in dots per inch; 0 when it has none.
double Resolution(SANE_Handle h)
{
    const SANE_Option_Descriptor* d = nullptr;
    const SANE_Int i = FindOption(h, SANE_NAME_SCAN_RESOLUTION, &d);
    if (i <= 0 || !SANE_OPTION_IS_ACTIVE(d->cap) || d->size != sizeof(SANE_Word) ||
        (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED))
        return 0;
    SANE_Word w = 0;
    if (sane_control_option(h, i, SANE_ACTION_GET_VALUE, &w, nullptr) != SANE_STATUS_GOOD)
        return 0;
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w);
}

// Sample v (0..max) of the frame at pixel x of row `line`, scaled to 0..255.
int Sample8(const uchar* line, int depth, int index)
{
    switch (depth) {
    case 1:
        // SANE line-art: a set bit is black.
        return (line[index / 8] & (0x80 >> (index % 8))) ? 0 : 255;
    case 16: {
        quint16 v;
        std::memcpy(&v, line + 2 * index, 2);
        return v >> 8;
    }
    default:
        return line[index];
    }
}

struct Frame {
    SANE_Parameters p{};
    QByteArray data;
};

QImage BuildImage(const QVector<Frame>& frames)
{
    if (frames.isEmpty())
        return {};
    const SANE_Parameters& p0 = frames.front().p;
    const int width = p0.pixels_per_line;
    const int bpl = p0.bytes_per_line;
    if (width <= 0 || bpl <= 0)
        return {};
    const int lines = static_cast<int>(frames.front().data.size() / bpl);
    if (lines <= 0)
        return {};

    if (p0.format == SANE_FRAME_GRAY) {
        const uchar* src = reinterpret_cast<const uchar*>(frames.front().data.constData());
        if (p0.depth == 1) {
            QImage img(width, lines, QImage::Format_Mono);
            img.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
            const int rowBytes = (width + 7) / 8;
            for (int y = 0; y < lines; ++y)
                std::memcpy(img.scanLine(y), src + qsizetype(y) * bpl, rowBytes);
            return img;
        }
        QImage img(width, lines, QImage::Format_Grayscale8);
        for (int y = 0; y < lines; ++y) {
            const uchar* row = src + qsizetype(y) * bpl;
            uchar* out = img.scanLine(y);
            for (int x = 0; x < width; ++x)
                out[x] = static_cast<uchar>(Sample8(row, p0.depth, x));
        }
        return img;
    }

    QImage img(width, lines, QImage::Format_RGB888);
    img.fill(Qt::black);
    if (p0.format == SANE_FRAME_RGB) {
        const uchar* src = reinterpret_cast<const uchar*>(frames.front().data.constData());
        for (int y = 0; y < lines; ++y) {
            const uchar* row = src + qsizetype(y) * bpl;
            uchar* out = img.scanLine(y);
            for (int x = 0; x < width * 3; ++x)
                out[x] = static_cast<uchar>(Sample8(row, p0.depth, x));
        }
        return img;
    }
    // Three-pass: one frame per colour.
    for (const Frame& f : frames) {
        int channel = -1;
        if (f.p.format == SANE_FRAME_RED)
            channel = 0;
        else if (f.p.format == SANE_FRAME_GREEN)
            channel = 1;
        else if (f.p.format == SANE_FRAME_BLUE)
            channel = 2;
        if (channel < 0 || f.p.bytes_per_line <= 0)
            continue;
        const uchar* src = reinterpret_cast<const uchar*>(f.data.constData());
        const int fl = std::min<int>(lines, static_cast<int>(f.data.size() / f.p.bytes_per_line));
        for (int y = 0; y < fl; ++y) {
            const uchar* row = src + qsizetype(y) * f.p.bytes_per_line;
            uchar* out = img.scanLine(y);
            for (int x = 0; x < std::min(width, f.p.pixels_per_line); ++x)
                out[3 * x + channel] = static_cast<uchar>(Sample8(row, f.p.depth, x));
        }
    }
    return img;
}

} // namespace

QVector<ScannerDevice> ListScanners(QString* message)
{
    QVector<ScannerDevice> result;
    SaneSession session;
    if (session.Status() != SANE_STATUS_GOOD) {
        if (message)
            *message = QStringLiteral("Scanning is not available: %1").arg(StatusText(session.Status()));
        return result;
    }
    const SANE_Device** list = nullptr;
    const SANE_Status st = sane_get_devices(&list, SANE_FALSE);
    if (st != SANE_STATUS_GOOD) {
        if (message)
            *message = QStringLiteral("The scanners cannot be listed: %1").arg(StatusText(st));
        return result;
    }
    for (int i = 0; list && list[i]; ++i) {
        const SANE_Device* d = list[i];
        ScannerDevice dev;
        dev.name = QString::fromUtf8(d->name);
        dev.description = QStringLiteral("%1 %2").arg(QString::fromUtf8(d->vendor), QString::fromUtf8(d->model));
        result.push_back(dev);
    }
    if (message)
        message->clear();
    return result;
}

ScanOutcome ScanPage(const QString& deviceName, const ScanOptions& options,
                     const std::function<bool(qint64, qint64)>& progress)
{
    ScanOutcome out;
    SaneSession session;
    if (session.Status() != SANE_STATUS_GOOD) {
        out.message = QStringLiteral("Scanning is not available: %1").arg(StatusText(session.Status()));
        return out;
    }
    SaneDevice device(deviceName);
    if (!device.Handle()) {
        out.message =
            QStringLiteral("The scanner \"%1\" cannot be opened: %2").arg(deviceName, StatusText(device.Status()));
        return out;
    }
    const SANE_Handle h = device.Handle();
    for (const auto& [name, value] : options) {
        const QString err = SetOption(h, name, value);
        if (!err.isEmpty()) {
            out.message = err;
            return out;
        }
    }

    QVector<Frame> frames;
    qint64 done = 0;
    for (;;) {
        SANE_Status st = StartFrame(h);
        if (st == SANE_STATUS_NO_DOCS) {
            out.noDocuments = true;
            out.message = QStringLiteral("There is no page in the scanner's feeder.");
            return out;
        }
        if (st != SANE_STATUS_GOOD) {
            out.message = QStringLiteral("The scan could not start: %1").arg(StatusText(st));
            return out;
        }
        Frame frame;
        if ((st = sane_get_parameters(h, &frame.p)) != SANE_STATUS_GOOD) {
            out.message = QStringLiteral("The scanner gave no page size: %1").arg(StatusText(st));
            return out;
        }
        const qint64 expected = frame.p.lines > 0 ? qint64(frame.p.lines) * frame.p.bytes_per_line : 0;
        if (expected > kMaxPageBytes) {
            out.message = QStringLiteral("The page is too large to scan at these settings.");
            return out;
        }
        QByteArray buffer(64 * 1024, Qt::Uninitialized);
        for (;;) {
            SANE_Int got = 0;
            st = sane_read(h, reinterpret_cast<SANE_Byte*>(buffer.data()), static_cast<SANE_Int>(buffer.size()), &got);
            if (st == SANE_STATUS_EOF)
                break;
            if (st != SANE_STATUS_GOOD) {
                if (st == SANE_STATUS_CANCELLED) {
                    out.cancelled = true;
                    out.message = QStringLiteral("The scan was cancelled.");
                } else {
                    out.message = QStringLiteral("The scanner stopped in the middle of the page: %1\r"
                                                 "The page was not kept.")
                                      .arg(StatusText(st));
                }
                return out;
            }
            frame.data.append(buffer.constData(), got);
            done += got;
            if (frame.data.size() > kMaxPageBytes) {
                out.message = QStringLiteral("The page is too large to scan at these settings.");
                return out;
            }
            if (progress && !progress(done, expected)) {
                out.cancelled = true;
                out.message = QStringLiteral("The scan was cancelled.");
                return out;
            }
        }
        const bool last = frame.p.last_frame;
        frames.push_back(std::move(frame));
        if (last || frames.size() >= 3)
            break;
    }
    out.page = BuildImage(frames);
    if (out.page.isNull()) {
        out.message = QStringLiteral("The scanner sent an empty or unreadable page.");
        return out;
    }
    // The page keeps the resolution it was scanned at.
    if (const double dpi = Resolution(h); dpi >= 1 && dpi <= 100000) {
        out.page.setDotsPerMeterX(qRound(dpi / 0.0254));
        out.page.setDotsPerMeterY(qRound(dpi / 0.0254));
    }
    out.ok = true;
    return out;
}

} // namespace dv
