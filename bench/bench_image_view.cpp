// The image view's speed, each figure a ratio against a baseline measured in
// the same run:
//   OpenPage:   a 300 dpi A4 G4 page from a loopback docserver to its first
//               paint, against decoding the same file alone with QImageReader.
//   ZoomStep:   repainting the window after a zoom step, against one unscaled
//               drawImage of the visible area.
//   PanStep:    the same after a pan step.

#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "components/DocumentFetcher.h"
#include "documents/DocumentList.h"
#include "documents/OpenDocument.h"
#include "imaging/TiffWriter.h"
#include "server/RemoteActivation.h"
#include "settings/Settings.h"
#include "tests/support/ServerFixture.h"
#include "viewer/ImageX.h"
#include "viewer/Zoom.h"
#include "viewer/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace dv;

namespace {

constexpr int kPageW = 2480; // A4 at 300 dpi
constexpr int kPageH = 3508;
const QSize kWindow(1280, 900);

// A page of text-like strokes, as a scanner gives them.
QImage ScannedPage()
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

// The page as the server's own writer stores a scan, G4 at 300 dpi, in
// strips of about 8 KB, or in one strip as some scanners write it.
QByteArray G4Tiff(const QImage& page, const QString& path, int rowsPerStrip)
{
    QFile f(path);
    return WriteTiff(page, 300, path, rowsPerStrip) && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The pages the benchmarks open: kStrips, kOneStrip.
enum PageKind { kStrips, kOneStrip };
const char* const kPageNames[] = {"A4 page", "A4 page, one strip"};

struct Site {
    QTemporaryDir dir;
    std::unique_ptr<test::ServerFixture> fx;
    QString pagePath[2];
    int position[2] = {0, 0};
    bool ok = false;

    Site()
    {
        const QImage page = ScannedPage();
        fx = std::make_unique<test::ServerFixture>();
        if (!fx->Ok())
            return;
        const test::FixtureVisit v = fx->Visit(QString::fromLatin1(test::kThaiVN1));
        for (int kind : {kStrips, kOneStrip}) {
            pagePath[kind] = dir.filePath(QStringLiteral("page%1.tif").arg(kind));
            const QByteArray g4 = G4Tiff(page, pagePath[kind], kind == kOneStrip ? page.height() : 0);
            if (g4.isEmpty())
                return;
            fx->AddDocument(v.id, 1, QString::fromLatin1(kPageNames[kind]), g4, QStringLiteral("tif"));
        }
        Session.Server = CreateObject(fx->ClassName(), fx->Host());
        Session.Server->SetUserName(QString::fromLatin1(test::kDoctorUser));
        Session.Server->SetPassword(QString::fromLatin1(test::kDoctorPassword));
        if (!Session.Server->IsLoggedOn())
            return;
        Session.CurrentHN = v.hn;
        Session.VisitKey1 = v.key1;
        Session.VisitKey2 = v.key2;
        Session.VisitDate = v.date;
        Session.VisitKind = v.kind;
        Session.VisitNumber = v.number;
        Session.TempFolder = dir.filePath(QStringLiteral("temp")) + QLatin1Char('/');
        QDir().mkpath(Session.TempFolder);
        DocumentList& d = Documents;
        QString message;
        auto s = Session.Server->GetSession();
        s->ReadVisitDocuments(v.key1, v.key2, v.hn, v.date, v.kind, v.number, d.ImageNames, d.ImageFiles, d.ImageLevels,
                              d.ImageTypes, d.ImageSources, d.ObjectNames, d.ObjectFiles, d.ObjectLevels, d.ObjectTypes,
                              d.ObjectSources, d.ImageCount, d.ObjectCount, message);
        for (int kind : {kStrips, kOneStrip})
            position[kind] = int(d.ImageNames.indexOf(QString::fromLatin1(kPageNames[kind]))) + 1;
        ok = position[kStrips] > 0 && position[kOneStrip] > 0;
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

// Subject and baseline times of each iteration. The reported ratio is the
// median over rounds of `round` consecutive iterations (each round's subject
// time over its baseline time, both measured side by side), so a burst of
// load from elsewhere on the machine moves it little; the times reported are
// medians too.
struct Pairs {
    std::vector<double> subject, baseline;
    void Add(double s, double b)
    {
        subject.push_back(s);
        baseline.push_back(b);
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

void Report(benchmark::State& state, const Pairs& p, size_t round = 1)
{
    std::vector<double> ratios, subject, baseline;
    for (size_t i = 0; i + round <= p.subject.size(); i += round) {
        double s = 0, b = 0;
        for (size_t k = i; k < i + round; ++k) {
            s += p.subject[k];
            b += p.baseline[k];
        }
        ratios.push_back(b > 0 ? s / b : 0);
        subject.push_back(s / double(round));
        baseline.push_back(b / double(round));
    }
    state.counters["subject_ms"] = Median(subject);
    state.counters["baseline_ms"] = Median(baseline);
    state.counters["ratio"] = Median(ratios);
}

void BM_OpenPage(benchmark::State& state)
{
    Site& s = TheSite();
    if (!s.ok) {
        state.SkipWithError("fixture server or page not available");
        return;
    }
    int failures = 0;
    SetMsgBoxHandler([&](const ShownMessage&) {
        ++failures;
        return int(vbOK);
    });
    frmMain form;
    form.resize(kWindow);
    form.show();
    QApplication::processEvents();
    SaveSetting(kSecWorkstation, QStringLiteral("Use Custom Color"), QStringLiteral("1"));
    const int kind = int(state.range(0));
    state.SetLabel(kPageNames[kind]);
    Pairs pairs;
    for (auto _ : state) {
        form.ImageX->SetZoomFactor(0.24f);
        const double b = Ms([&] {
            QImageReader reader(s.pagePath[kind]);
            QImage img = reader.read();
            benchmark::DoNotOptimize(img);
        });
        // The view paints while LoadImageDocument lets events run at its
        // end; processing what is left finishes the first paint.
        const double t = Ms([&] {
            LoadImageDocument(s.position[kind]);
            QApplication::processEvents();
        });
        pairs.Add(t, b);
    }
    SetMsgBoxHandler(nullptr);
    if (failures || !Session.ImageShown)
        state.SkipWithError("the page did not open");
    Report(state, pairs);
}
// Where the time of opening a page goes.
void BM_OpenPageParts(benchmark::State& state)
{
    Site& s = TheSite();
    if (!s.ok) {
        state.SkipWithError("fixture server or page not available");
        return;
    }
    frmMain form;
    form.resize(kWindow);
    form.show();
    QApplication::processEvents();
    double fetch = 0, load = 0, colour = 0, zoom = 0, paint = 0, decode = 0, download = 0;
    for (auto _ : state) {
        form.ImageX->Clear();
        const QString file = Documents.ImageFiles[s.position[kStrips] - 1];
        download += Ms([&] {
            VisitAddress v{Session.VisitKey1, Session.VisitKey2, Session.CurrentHN,
                           Session.VisitDate, Session.VisitKind, Session.VisitNumber};
            Session.Server->DownloadDocument(v, file, QStringLiteral("A4 page"), 1, Session.TempFolder + file,
                                             [](qint64, qint64) { return true; });
        });
        QFile::remove(Session.TempFolder + file);
        fetch += Ms([&] {
            QString message;
            DocumentFetcher f;
            f.FetchDocumentFile(Session.Server, message, Session.TempFolder, file, Session.VisitKey1, Session.VisitKey2,
                                Session.CurrentHN, Session.VisitDate, Session.VisitKind, Session.VisitNumber,
                                QStringLiteral("A4 page"), 1);
        });
        decode += Ms([&] {
            QImageReader reader(Session.TempFolder + file);
            QImage img = reader.read();
            benchmark::DoNotOptimize(img);
        });
        load += Ms([&] { form.ImageX->LoadFile(Session.TempFolder + file); });
        Session.ImageShown = true;
        colour += Ms([&] { form.ApplyImageColor(); });
        zoom += Ms([&] { ZoomTo(0.24f); });
        paint += Ms([&] { form.ImageX->viewport()->repaint(); });
        QFile::remove(Session.TempFolder + file);
    }
    const double n = double(state.iterations());
    state.counters["download"] = download / n;
    state.counters["fetch"] = fetch / n;
    state.counters["decode"] = decode / n;
    state.counters["load"] = load / n;
    state.counters["colour"] = colour / n;
    state.counters["zoomto"] = zoom / n;
    state.counters["paint"] = paint / n;
}
BENCHMARK(BM_OpenPageParts)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK(BM_OpenPage)->Arg(kStrips)->Arg(kOneStrip)->Unit(benchmark::kMillisecond)->Iterations(31);

// One unscaled drawImage of the visible area, painted through the same
// widget repaint path (backing store, flush) as the view.
class PlainPicture : public QWidget {
public:
    void paintEvent(QPaintEvent* e) override
    {
        QPainter p(this);
        p.drawImage(e->rect().topLeft(), src, e->rect());
    }
    QImage src;
};

// The baseline window has the view's window size and repaints a part the
// size of the visible area, so every repaint touches the same memory
// whichever size a step leaves the visible area at (a step that shows or
// hides a bar alternates between two). Resized to each size instead, the
// window would get new pixels at every such step (memory given back and
// faulted in again) and an untimed repaint before the timed one.
double BaselineDraw(const QSize& size)
{
    static PlainPicture* plain = nullptr;
    if (!plain) {
        plain = new PlainPicture;
        plain->setAttribute(Qt::WA_OpaquePaintEvent);
        // A few pixels wider than the window: with rows as long as the
        // window's, every pixel may lie a multiple of 4 KB from where it is
        // copied to, which this processor copies several times slower (seen
        // here as 1.6 ms instead of 0.2 once another window had come and
        // gone).
        plain->src = QImage(kWindow + QSize(16, 0), QImage::Format_RGB32);
        plain->src.fill(qRgb(240, 240, 240));
        // Beside the view's window, not over it: an overlapping window is
        // exposed again by the other's repaints.
        plain->move(1600, 0);
        plain->resize(kWindow);
        plain->show();
        QApplication::processEvents();
        plain->repaint();
    }
    const double ms = Ms([&] { plain->repaint(QRect(QPoint(0, 0), size)); });
    // Nothing of the baseline is left for the subject's event pass.
    QApplication::processEvents();
    return ms;
}

struct View {
    ImageX view;
    // `bars` false: the view without scroll bars, to show their own share.
    View(const QImage& page, float zoom, bool bars = true)
    {
        if (!bars) {
            view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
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
    static const QImage page = ScannedPage();
    return page;
}

void BM_ZoomStep(benchmark::State& state)
{
    const float base = float(state.range(0)) / 100.0f;
    View v(Page(), base, state.range(1) != 0);
    BaselineDraw(v.view.viewport()->size());
    Pairs pairs;
    bool up = true;
    for (auto _ : state) {
        const double b = BaselineDraw(v.view.viewport()->size());
        const float next = up ? base + 0.05f : base;
        up = !up;
        // The step and the event pass the window runs after it, which lays
        // out the bars and repaints.
        const double t = Ms([&] {
            v.view.SetZoomFactor(next);
            QApplication::processEvents();
        });
        pairs.Add(t, b);
    }
    // A round is one step up and one back.
    Report(state, pairs, 2);
}
// Second argument 0: without scroll bars, to show their own share.
// At 24% and 50% the step takes the 1280 x 900 window across the size at
// which a bar comes or goes (the vertical at 25.7%, the horizontal at
// 51.6%); at 30% and 60% the bars stay as they are.
BENCHMARK(BM_ZoomStep)
    ->Args({24, 1})
    ->Args({30, 1})
    ->Args({50, 1})
    ->Args({60, 1})
    ->Args({100, 1})
    ->Args({200, 1})
    ->Args({50, 0})
    ->Args({100, 0})
    ->Args({200, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

void BM_PanStep(benchmark::State& state)
{
    const float zoom = float(state.range(0)) / 100.0f;
    View v(Page(), zoom, state.range(1) != 0);
    Pairs pairs;
    int step = 50;
    for (auto _ : state) {
        const double b = BaselineDraw(v.view.viewport()->size());
        if (v.view.ScrollY() + step > v.view.verticalScrollBar()->maximum() || v.view.ScrollY() + step < 0)
            step = -step;
        const double t = Ms([&] {
            v.view.SetScrollY(v.view.ScrollY() + step);
            QApplication::processEvents();
        });
        pairs.Add(t, b);
    }
    Report(state, pairs);
}
// For reading the pan figures: the toolkit's own cost of one update of a
// 50-pixel strip of the same view without any scrolling.
void BM_StripUpdateFloor(benchmark::State& state)
{
    View v(Page(), 1.0f);
    Pairs pairs;
    for (auto _ : state) {
        const double b = BaselineDraw(v.view.viewport()->size());
        const double t = Ms([&] {
            v.view.viewport()->update(QRect(0, 0, v.view.viewport()->width(), 50));
            QApplication::processEvents();
        });
        pairs.Add(t, b);
    }
    Report(state, pairs);
}
BENCHMARK(BM_StripUpdateFloor)->Unit(benchmark::kMillisecond)->Iterations(60);

// Second argument 0: without scroll bars, to show their own share.
BENCHMARK(BM_PanStep)
    ->Args({50, 1})
    ->Args({100, 1})
    ->Args({200, 1})
    ->Args({100, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Session.Server.reset();
    site.reset();
    return 0;
}
