// The image view's goals, each a ratio against a floor measured in the same
// run, reported as the median over rounds with its minimum and maximum and
// the goal it is held to:
//   PageTurn:   Page Down to the filtered picture on screen at whole-page
//               zoom, the next page of a 10-page typed visit from a loopback
//               docserver, against a bare widget repainting an already
//               filtered picture of the visible area through a window of the
//               same size (goal 2).
//   FirstPage:  the first page of a visit, typed (~60 KB G4) and dense (~360
//               KB), to its filtered picture on screen, against a bare
//               libtiff decode of the same file and one area-averaging
//               reduction to the shown size (goal 1.5); the time to the first
//               (nearest-neighbour) paint is reported beside it.
//   ZoomStep, PanStep: a step and the repaint after it, against one blit of
//               the visible area (a ceiling: 25).
//   BurstSharp: after the last of a burst of zoom steps, the filtered picture
//               on screen, against the worker's own reduction of the page to
//               that size done alone (goal 1.5).
//   Memory:     a 300 dpi A4 page shown with both neighbours read ahead:
//               bytes the view and the read-ahead hold, against the page's
//               unpacked 8-bit size (goal 3).

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "documents/DocumentList.h"
#include "documents/DocumentView.h"
#include "documents/OpenDocument.h"
#include "documents/Prefetch.h"
#include "imaging/TiffWriter.h"
#include "server/RemoteActivation.h"
#include "settings/Settings.h"
#include "tests/support/ServerFixture.h"
#include "viewer/ImageScale.h"
#include "viewer/ImageX.h"
#include "viewer/ListBarWidget.h"
#include "viewer/Zoom.h"
#include "viewer/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPaintEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <vector>

using namespace dv;

namespace {

constexpr int kPageW = 2480; // A4 at 300 dpi
constexpr int kPageH = 3508;
const QSize kWindow(1280, 900);
constexpr int kTypedPages = 10;

// A dense scan: text-like strokes, as a scanner gives a crowded form.
QImage DensePage()
{
    QImage page(kPageW, kPageH, QImage::Format_Mono);
    page.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    page.fill(0);
    QRandomGenerator rng(42);
    for (int line = 200; line < kPageH - 200; line += 60) {
        int x = 200;
        while (x < kPageW - 300) {
            const int word = 40 + int(rng.bounded(160));
            for (int y = line; y < line + 28; ++y)
                for (int i = x; i < x + word; i += 1 + int(rng.bounded(6)))
                    page.setPixel(i, y, (i + y) % 3 == 0 ? 1 : 0);
            x += word + 30;
        }
    }
    return page;
}

// A typed page: lines of 12-point text with margins, as a letter or a
// report is printed and scanned.
QImage TypedPage(int seed)
{
    QImage page(kPageW, kPageH, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter p(&page);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(44);
    p.setFont(font);
    p.setPen(Qt::black);
    QRandomGenerator rng{quint32(seed)};
    static const char* const words[] = {"patient", "was",      "admitted", "with",  "pain",    "the",
                                        "blood",   "pressure", "normal",   "plan",  "review",  "and",
                                        "history", "of",       "no",       "known", "allergy", "daily"};
    for (int y = 320; y < kPageH - 300; y += 64) {
        QString line;
        while (line.size() < 80)
            line += QLatin1String(words[rng.bounded(int(std::size(words)))]) + QLatin1Char(' ');
        p.drawText(240, y, line);
    }
    p.end();
    return page.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
}

QByteArray G4(const QImage& page, const QString& path)
{
    QFile f(path);
    return WriteTiff(page, 300, path) && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

enum VisitKind { kTyped, kDense };

struct Site {
    QTemporaryDir dir;
    std::unique_ptr<test::ServerFixture> fx;
    test::FixtureVisit visit[2];
    QString firstPath[2]; // the first page's file, for the floors
    qint64 firstBytes[2] = {0, 0};
    bool ok = false;

    Site()
    {
        fx = std::make_unique<test::ServerFixture>();
        if (!fx->Ok())
            return;
        const QDateTime when = QDateTime::currentDateTime().addDays(-1);
        visit[kTyped] = fx->AddVisit(QString::fromLatin1(test::kLatinHN), 1, QStringLiteral("VN6709801"), when);
        visit[kDense] = fx->AddVisit(QString::fromLatin1(test::kLatinHN), 1, QStringLiteral("VN6709802"), when);
        for (int i = 1; i <= kTypedPages; ++i) {
            const QString path = dir.filePath(QStringLiteral("typed%1.tif").arg(i));
            const QByteArray g4 = G4(TypedPage(i), path);
            if (g4.isEmpty())
                return;
            if (i == 1) {
                firstPath[kTyped] = path;
                firstBytes[kTyped] = g4.size();
            }
            fx->AddDocument(visit[kTyped].id, 1, QStringLiteral("Page %1").arg(i, 2, 10, QLatin1Char('0')), g4,
                            QStringLiteral("tif"));
        }
        firstPath[kDense] = dir.filePath(QStringLiteral("dense.tif"));
        const QByteArray dense = G4(DensePage(), firstPath[kDense]);
        if (dense.isEmpty())
            return;
        firstBytes[kDense] = dense.size();
        fx->AddDocument(visit[kDense].id, 1, QStringLiteral("Dense page"), dense, QStringLiteral("tif"));
        Session.Server = CreateObject(fx->ClassName(), fx->Host());
        Session.Server->SetUserName(QString::fromLatin1(test::kDoctorUser));
        Session.Server->SetPassword(QString::fromLatin1(test::kDoctorPassword));
        Session.TempFolder = dir.filePath(QStringLiteral("temp")) + QLatin1Char('/');
        QDir().mkpath(Session.TempFolder);
        ok = Session.Server->IsLoggedOn();
    }

    // Makes `kind`'s visit the current one, its images in the list bar.
    bool Choose(VisitKind kind, frmMain& form)
    {
        const test::FixtureVisit& v = visit[kind];
        Session.CurrentHN = v.hn;
        Session.VisitId = v.id;
        Session.VisitKey1 = v.key1;
        Session.VisitKey2 = v.key2;
        Session.VisitDate = v.date;
        Session.VisitKind = v.kind;
        Session.VisitNumber = v.number;
        DocumentList& d = Documents;
        QString message;
        auto s = Session.Server->GetSession();
        s->ReadVisitDocuments(v.key1, v.key2, v.hn, v.date, v.kind, v.number, d.ImageNames, d.ImageFiles, d.ImageLevels,
                              d.ImageTypes, d.ImageSources, d.ObjectNames, d.ObjectFiles, d.ObjectLevels, d.ObjectTypes,
                              d.ObjectSources, d.ImageCount, d.ObjectCount, message);
        const int images = form.ListBar->FindGroup(QStringLiteral("Image"));
        form.ListBar->ClearItems(images);
        for (int i = 0; i < d.ImageCount; ++i)
            form.ListBar->AddItem(images, 0, QString(), d.ImageNames[i]);
        return d.ImageCount > 0;
    }
};

std::unique_ptr<Site> site;

Site& TheSite()
{
    if (!site)
        site = std::make_unique<Site>();
    return *site;
}

// Time of one call in milliseconds.
template <typename F> double Ms(F&& f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

// Subject and floor times of each iteration; the ratio is taken per round of
// `round` iterations, each round's subject time over its floor time measured
// side by side, so load from elsewhere on the machine moves it little.
struct Pairs {
    std::vector<double> subject, floor;
    void Add(double s, double f)
    {
        subject.push_back(s);
        floor.push_back(f);
    }
};

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Report(benchmark::State& state, const Pairs& p, double goal, size_t round = 1)
{
    std::vector<double> ratios, subject, floor;
    for (size_t i = 0; i + round <= p.subject.size(); i += round) {
        double s = 0, f = 0;
        for (size_t k = i; k < i + round; ++k) {
            s += p.subject[k];
            f += p.floor[k];
        }
        ratios.push_back(f > 0 ? s / f : 0);
        subject.push_back(s / double(round));
        floor.push_back(f / double(round));
    }
    state.counters["subject_ms"] = Median(subject);
    state.counters["floor_ms"] = Median(floor);
    state.counters["ratio"] = Median(ratios);
    state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
    state.counters["goal"] = goal;
}

// Runs events until the view's filtered picture for its factor is on
// screen.
void WaitForSharp(ImageX& view)
{
    if (!view.ExactPictureReady()) {
        QEventLoop loop;
        QObject::connect(&view, &ImageX::SharpPictureShown, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QApplication::processEvents();
}

// A bare widget that repaints part of a picture one to one: the floor of
// every paint of the view.
class PlainPicture : public QWidget {
public:
    void paintEvent(QPaintEvent* e) override
    {
        QPainter p(this);
        p.drawImage(e->rect().topLeft(), src, e->rect());
    }
    QImage src;
};

// One repaint of `size` of a window of the view's size showing an already
// filtered picture.
double FloorRepaint(const QSize& size)
{
    static PlainPicture* plain = nullptr;
    if (!plain) {
        plain = new PlainPicture;
        plain->setAttribute(Qt::WA_OpaquePaintEvent);
        // A few pixels wider than the window, so that rows are not a
        // multiple of 4 KB apart, which this processor copies slower.
        plain->src = QImage(kWindow + QSize(16, 0), QImage::Format_RGB32);
        plain->src.fill(qRgb(240, 240, 240));
        plain->move(1600, 0);
        plain->resize(kWindow);
        plain->show();
        QApplication::processEvents();
        plain->repaint();
    }
    const double ms = Ms([&] { plain->repaint(QRect(QPoint(0, 0), size)); });
    QApplication::processEvents();
    return ms;
}

// The bare decode of a 1-bit TIFF with libtiff, row by row.
QImage LibtiffDecode(const QString& path)
{
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif)
        return {};
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    QImage out(int(w), int(h), QImage::Format_Mono);
    for (uint32_t y = 0; y < h; ++y)
        TIFFReadScanline(tif, out.scanLine(int(y)), y, 0);
    TIFFClose(tif);
    return out;
}

struct Window {
    frmMain form;
    Window()
    {
        SaveSetting(kSecWorkstation, QStringLiteral("Use Custom Color"), QStringLiteral("1"));
        SetMsgBoxHandler([](const ShownMessage&) { return int(vbOK); });
        form.resize(kWindow);
        form.show();
        QApplication::processEvents();
    }
    ~Window()
    {
        CancelPrefetch();
        WaitForPrefetch();
        SetMsgBoxHandler(nullptr);
    }
    // Shows image `position` and brings the view to whole page.
    bool ShowAtWholePage(int position)
    {
        form.ListBarCurrentItem = int16_t(position);
        ShowCurrentImage();
        if (!Session.ImageShown)
            return false;
        c2Zoom1_Click(true);
        WaitForSharp(*form.ImageX);
        return true;
    }
};

void BM_PageTurn(benchmark::State& state)
{
    Site& s = TheSite();
    Window w;
    if (!s.ok || !s.Choose(kTyped, w.form) || !w.ShowAtWholePage(1)) {
        state.SkipWithError("fixture server or pages not available");
        return;
    }
    ImageX& view = *w.form.ImageX;
    Pairs pairs;
    std::vector<double> record;
    int missed = 0;
    for (auto _ : state) {
        if (w.form.ListBarCurrentItem >= kTypedPages) {
            w.form.ListBarCurrentItem = 1;
            ShowCurrentImage();
            WaitForSharp(view);
        }
        // The user reads the page meanwhile: its neighbours are read ahead.
        WaitForPrefetch();
        QApplication::processEvents();
        const double f = FloorRepaint(view.viewport()->size());
        const double t = Ms([&] {
            w.form.ListBarCurrentItem = int16_t(w.form.ListBarCurrentItem + 1);
            ShowCurrentImage();
            WaitForSharp(view);
        });
        if (!Session.ImageShown)
            ++missed;
        pairs.Add(t, f);
        // The view's report goes out after the page is shown; it is done
        // before the next round is timed.
        Session.Server->FlushReports(std::chrono::seconds(10));
        // What the report costs the server, a call of its own.
        record.push_back(Ms([&] {
            Session.Server->RecordImageUse(QStringLiteral("view"),
                                           {Session.VisitKey1, Session.VisitKey2, Session.CurrentHN, Session.VisitDate,
                                            Session.VisitKind, Session.VisitNumber},
                                           CurrentDoc.ShownImageName, QStringLiteral("bench"));
        }));
    }
    if (missed)
        state.SkipWithError("a page did not open");
    Report(state, pairs, 2.0);
    state.counters["record_view_ms"] = Median(record);
}
BENCHMARK(BM_PageTurn)->Unit(benchmark::kMillisecond)->Iterations(27);

void BM_FirstPage(benchmark::State& state)
{
    Site& s = TheSite();
    const auto kind = VisitKind(state.range(0));
    Window w;
    if (!s.ok || !s.Choose(kind, w.form) || !w.ShowAtWholePage(1)) {
        state.SkipWithError("fixture server or page not available");
        return;
    }
    state.SetLabel(QStringLiteral("%1 page, %2 KB")
                       .arg(kind == kTyped ? QStringLiteral("typed") : QStringLiteral("dense"))
                       .arg(s.firstBytes[kind] / 1024)
                       .toStdString());
    ImageX& view = *w.form.ImageX;
    const float factor = view.ZoomFactor();
    Pairs pairs;
    std::vector<double> preview;
    for (auto _ : state) {
        const double f = Ms([&] {
            const QImage page = LibtiffDecode(s.firstPath[kind]);
            const QImage shown = BoxDownscaleGrey(page, ScaledPageSize(page.size(), factor));
            benchmark::DoNotOptimize(shown);
        });
        // Another visit was shown before: nothing of this one is read ahead.
        ClearDocumentView();
        WaitForPrefetch();
        QApplication::processEvents();
        QElapsedTimer t;
        t.start();
        LoadImageDocument(1);
        QApplication::processEvents();
        preview.push_back(double(t.nsecsElapsed()) / 1e6);
        WaitForSharp(view);
        pairs.Add(double(t.nsecsElapsed()) / 1e6, f);
    }
    Report(state, pairs, 1.5);
    state.counters["preview_ms"] = Median(preview);
}
BENCHMARK(BM_FirstPage)->Arg(kTyped)->Arg(kDense)->Unit(benchmark::kMillisecond)->Iterations(21);

struct View {
    ImageX view;
    View(const QImage& page, float zoom)
    {
        view.resize(kWindow);
        view.show();
        view.SetImage(page);
        view.SetZoomFactor(zoom);
        view.FinishPendingScale();
        QApplication::processEvents();
        view.viewport()->repaint();
    }
};

const QImage& Page()
{
    static const QImage page = DensePage();
    return page;
}

void BM_ZoomStep(benchmark::State& state)
{
    const float base = float(state.range(0)) / 100.0f;
    View v(Page(), base);
    Pairs pairs;
    bool up = true;
    for (auto _ : state) {
        const double f = FloorRepaint(v.view.viewport()->size());
        const float next = up ? base + 0.05f : base;
        up = !up;
        const double t = Ms([&] {
            v.view.SetZoomFactor(next);
            QApplication::processEvents();
        });
        pairs.Add(t, f);
        // The filtered picture of the step is left to come between steps.
        v.view.FinishPendingScale();
        QApplication::processEvents();
    }
    Report(state, pairs, 25.0, 2);
}
BENCHMARK(BM_ZoomStep)->Arg(24)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_PanStep(benchmark::State& state)
{
    const float zoom = float(state.range(0)) / 100.0f;
    View v(Page(), zoom);
    Pairs pairs;
    int step = 50;
    for (auto _ : state) {
        const double f = FloorRepaint(v.view.viewport()->size());
        if (v.view.ScrollY() + step > v.view.verticalScrollBar()->maximum() || v.view.ScrollY() + step < 0)
            step = -step;
        const double t = Ms([&] {
            v.view.SetScrollY(v.view.ScrollY() + step);
            QApplication::processEvents();
        });
        pairs.Add(t, f);
    }
    Report(state, pairs, 25.0);
}
BENCHMARK(BM_PanStep)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_BurstSharp(benchmark::State& state)
{
    View v(Page(), 0.24f);
    Pairs pairs;
    for (auto _ : state) {
        // Five steps in, each shown as the stretched picture.
        for (int i = 1; i <= 5; ++i) {
            v.view.SetZoomFactor(0.24f + 0.05f * float(i));
            QApplication::processEvents();
        }
        const double t = Ms([&] { WaitForSharp(v.view); });
        const QSize size = ScaledPageSize(Page().size(), v.view.ZoomFactor());
        const double f = Ms([&] { benchmark::DoNotOptimize(MakeSharpPicture(Page(), size)); });
        pairs.Add(t, f);
        v.view.SetZoomFactor(0.24f);
        v.view.FinishPendingScale();
        QApplication::processEvents();
    }
    Report(state, pairs, 1.5);
}
BENCHMARK(BM_BurstSharp)->Unit(benchmark::kMillisecond)->Iterations(21);

void BM_Memory(benchmark::State& state)
{
    Site& s = TheSite();
    Window w;
    if (!s.ok || !s.Choose(kTyped, w.form) || !w.ShowAtWholePage(4)) {
        state.SkipWithError("fixture server or pages not available");
        return;
    }
    ImageX& view = *w.form.ImageX;
    double held = 0;
    for (auto _ : state) {
        WaitForPrefetch();
        QApplication::processEvents();
        held = double(view.HeldBytes() + PrefetchedBytes());
    }
    const double page8 = double(kPageW) * kPageH;
    state.counters["held_MB"] = held / 1e6;
    state.counters["page_8bit_MB"] = page8 / 1e6;
    state.counters["ratio"] = held / page8;
    state.counters["goal"] = 3.0;
}
BENCHMARK(BM_Memory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CancelPrefetch();
    WaitForPrefetch();
    Session.Server.reset();
    site.reset();
    return 0;
}
