// Text recognition of imported pages (Tesseract, Thai and English): the
// demo generator's own page recognised and found with its boxes, a restart
// in the middle of the queue, pages that cannot be recognised, multi-page
// files and a site that turns recognition off. A handful of small pages.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"

#include "appserver/CallTracker.h"
#include "appserver/Demo.h"
#include "appserver/RecognitionPause.h"
#include "appserver/Recognizer.h"
#include "appserver/RecognizerProcess.h"
#include "appserver/Sql.h"
#include "appserver/TextWorker.h"
#include "imaging/TiffWriter.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <tiffio.h>

using namespace dv::test;
namespace app = dv::appserver;

namespace {

constexpr int kDpi = 200;

// A small page with one line of large text on it.
QImage TextPage(const QString& text)
{
    QImage page(900, 260, QImage::Format_RGB32);
    page.setDotsPerMeterX(int(kDpi / 0.0254));
    page.setDotsPerMeterY(int(kDpi / 0.0254));
    page.fill(Qt::white);
    QPainter p(&page);
    QFont font(QStringLiteral("Sans"));
    font.setPixelSize(64);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(40, 60, 820, 140), Qt::AlignLeft | Qt::AlignVCenter, text);
    p.end();
    return page;
}

QByteArray Tiff(const QImage& page)
{
    return dv::EncodeTiff(page.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither), kDpi);
}

// A multi-page 8-bit grey TIFF of `pages`.
QByteArray MultiPageTiff(const QVector<QImage>& pages, const QString& path)
{
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tif)
        return {};
    for (const QImage& page : pages) {
        const QImage grey = page.convertToFormat(QImage::Format_Grayscale8);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, grey.width());
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, grey.height());
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(kDpi));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(kDpi));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 32);
        for (int y = 0; y < grey.height(); ++y)
            TIFFWriteScanline(tif, const_cast<uchar*>(grey.constScanLine(y)), uint32_t(y), 0);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Imports `data` into the Latin patient's visit as clerk; its file name.
QString Import(ServerFixture& fx, const QString& comment, const QByteArray& data)
{
    ServerClient clerk(fx);
    if (!clerk.LogOnOk(kClerkUser, kClerkPassword))
        return {};
    v1::UploadReply reply;
    const grpc::Status s = clerk.Upload(
        HeaderFor(fx.Visit(QString::fromLatin1(kLatinVN1)), comment, 1, 1, QStringLiteral("scan.tif")), data, &reply);
    return s.ok() && reply.ok() ? Q(reply.file_name()) : QString();
}

v1::FindInRecordReply Find(ServerFixture& fx, const char* hn, const QString& text)
{
    ServerClient doctor(fx);
    v1::FindInRecordReply reply;
    if (!doctor.LogOnOk(kDoctorUser, kDoctorPassword))
        return reply;
    grpc::ClientContext ctx;
    doctor.Prepare(ctx);
    v1::FindInRecordRequest req;
    req.set_hn(hn);
    req.set_text(S(text));
    doctor.Stub().FindInRecord(&ctx, req, &reply);
    return reply;
}

// "state attempts" of each page of the documents named, by comment.
QString PageStates(ServerFixture& fx, const QString& comment)
{
    QSqlDatabase c = app::ThreadConnection(fx.Db());
    QSqlQuery q =
        app::Run(c,
                 QStringLiteral("SELECT p.page, p.state, p.attempts FROM page_text p JOIN documents d ON d.id "
                                "= p.document_id WHERE d.comment = ? ORDER BY p.page"),
                 {comment});
    QStringList out;
    while (q.next())
        out << QStringLiteral("%1:%2:%3").arg(q.value(0).toInt()).arg(q.value(1).toString()).arg(q.value(2).toInt());
    return out.join(QLatin1Char(' '));
}

} // namespace

class TestServerRecognition : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The demo's own laboratory form, as the demo site stores it (1-bit
    // G4, 300 dpi A4), recognised: its English and Thai words are found
    // where they were drawn.
    void demoPageIsRecognised()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const QImage page = app::DemoFormPage(4);
        QCOMPARE(page.size(), QSize(2480, 3508));
        const QString fileName = Import(fx, QStringLiteral("Lab form"), Tiff(page));
        QVERIFY(!fileName.isEmpty());
        app::PageRecognizer recognizer;
        QVERIFY2(recognizer.Ok(), qPrintable(recognizer.Error()));
        QVERIFY(app::RecognisePending(fx.Db(), QStringLiteral("test"), recognizer, 20) >= 1);
        QCOMPARE(PageStates(fx, QStringLiteral("Lab form")), QStringLiteral("1:done:1"));

        const double mm = 300 / 25.4;
        struct Expected {
            QString text;
            double top, bottom; // where the demo draws the line, mm from the top
        };
        const Expected expected[] = {
            {QStringLiteral("laboratory report"), 20, 32},
            {QStringLiteral("ห้องปฏิบัติการ"), 33, 43},
            {QStringLiteral("physician"), 89, 100},
            {QStringLiteral("แพทย์"), 89, 100},
        };
        for (const Expected& e : expected) {
            const v1::FindInRecordReply reply = Find(fx, kLatinHN, e.text);
            QVERIFY2(reply.ok(), reply.message().c_str());
            QVERIFY2(reply.hits_size() == 1, qPrintable(e.text));
            const v1::TextHit& hit = reply.hits(0);
            QCOMPARE(Q(hit.file_name()), fileName);
            QCOMPARE(hit.page(), 1);
            QVERIFY(hit.boxes_size() >= 1);
            for (const v1::TextBox& b : hit.boxes()) {
                QVERIFY2(b.y() >= e.top * mm - 40 && b.y() + b.height() <= e.bottom * mm + 40,
                         qPrintable(QStringLiteral("%1: %2..%3").arg(e.text).arg(b.y()).arg(b.y() + b.height())));
                QVERIFY(b.x() >= 15 * mm && b.x() + b.width() <= page.width() - 15 * mm);
                QVERIFY(b.width() > 0 && b.height() > 0);
            }
        }
    }

    // Recognition calls back between a page's words, on its own thread,
    // and waits while the call-back waits: there the server's recognition
    // threads hold back while it has calls in flight.
    void recognitionWaitsBetweenWords()
    {
        app::PageRecognizer recognizer;
        QVERIFY2(recognizer.Ok(), qPrintable(recognizer.Error()));
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false;
        std::thread::id recognising, calledOn;
        std::atomic<bool> finished{false};
        QVector<app::RecognisedWord> words;
        std::thread thread([&] {
            recognising = std::this_thread::get_id();
            const std::function<void()> between = [&] {
                std::unique_lock lock(mutex);
                calledOn = std::this_thread::get_id();
                if (!held) {
                    held = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return released; });
                }
            };
            words =
                recognizer.Recognise(TextPage(QStringLiteral("Haemoglobin normal range")), nullptr, nullptr, between);
            finished = true;
        });
        bool wasHeld = false;
        bool finishedWhileHeld = false;
        {
            std::unique_lock lock(mutex);
            // A bound for a recogniser that never calls back, not a pause.
            wasHeld = changed.wait_for(lock, std::chrono::minutes(2), [&] { return held; });
            finishedWhileHeld = finished;
            released = true;
        }
        changed.notify_all();
        thread.join();
        QVERIFY(wasHeld);
        QVERIFY(!finishedWhileHeld);
        QVERIFY(finished);
        QCOMPARE(calledOn, recognising);
        QStringList texts;
        for (const app::RecognisedWord& w : words)
            texts << w.text;
        QVERIFY2(texts.join(QLatin1Char(' ')).contains(QStringLiteral("Haemoglobin")), qPrintable(texts.join(' ')));
    }

    // The demo site queues its pages; a server started on it recognises
    // them in the background, in its own process or in child processes,
    // and Find then finds the forms' words.
    void demoSiteIsRecognisedInTheBackground_data()
    {
        QTest::addColumn<bool>("inChild");
        QTest::newRow("in the server") << false;
        QTest::newRow("in child processes") << true;
    }
    void demoSiteIsRecognisedInTheBackground()
    {
        QFETCH(bool, inChild);
        QTemporaryDir dir;
        app::ServerConfig config = app::DataFolderConfig(dir.path());
        config.listenAddress = QStringLiteral("127.0.0.1:0");
        config.recognitionThreads = 2;
        if (inChild)
            config.recognizerProgram = DocserverPath();
        const app::DemoSummary demo = app::BuildDemoSite(config.classes.first(), 3);
        QVERIFY(demo.pagesQueued > 0);
        auto server = app::StartServer(config);
        ServerClient client(QStringLiteral("127.0.0.1:%1").arg(server->Port()), QString::fromLatin1(kFixtureClass));
        QString password;
        for (const app::DemoAccount& a : demo.accounts)
            if (a.name == QLatin1String("doctor"))
                password = a.password;
        QVERIFY(client.LogOn(QStringLiteral("doctor"), password).ok());
        QVERIFY(server->WaitUntilRecognised(std::chrono::minutes(3)));
        grpc::ClientContext ctx;
        client.Prepare(ctx);
        v1::FindInRecordRequest req;
        req.set_hn("4800000");
        req.set_text("physician");
        v1::FindInRecordReply reply;
        QVERIFY(client.Stub().FindInRecord(&ctx, req, &reply).ok());
        QVERIFY2(reply.ok(), reply.message().c_str());
        QCOMPARE(reply.pages_waiting(), 0);
        QVERIFY(reply.hits_size() >= 1);
        for (const v1::TextHit& hit : reply.hits())
            QCOMPARE(Q(hit.snippet_hit()), QStringLiteral("Physician"));
        server->Stop();
        app::CloseThreadConnection(config.classes.first());
    }

    // A recognition child that ends in the middle (killed here, as a
    // damaged file would bring it down) costs the page one attempt and
    // nothing else: the server goes on, and the next page starts a new
    // child that recognises it.
    void endedChildCountsAnAttempt()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QVERIFY(!Import(fx, QStringLiteral("page"), Tiff(TextPage(QStringLiteral("RESTARTED")))).isEmpty());
        const std::atomic<bool> stop{false};
        app::RecognizerProcess child(DocserverPath(), nullptr, &stop);
        QVERIFY2(child.Ok(), qPrintable(child.Error()));
        const pid_t first = child.Pid();
        QVERIFY(first > 0);
        // A stop of the service signals every process of the server's: the
        // child is ended by the server, not by that.
        QCOMPARE(::kill(first, SIGTERM), 0);
        QCOMPARE(child.PageCount(QStringLiteral("/nonexistent.tif")), 0);
        QCOMPARE(child.Pid(), first);
        QCOMPARE(::kill(first, SIGKILL), 0);
        QCOMPARE(app::RecognisePending(fx.Db(), QStringLiteral("test"), child, 1), 1);
        QCOMPARE(PageStates(fx, QStringLiteral("page")), QStringLiteral("1:waiting:1"));
        QCOMPARE(app::RecognisePending(fx.Db(), QStringLiteral("test"), child, 1), 1);
        QCOMPARE(PageStates(fx, QStringLiteral("page")), QStringLiteral("1:done:2"));
        QVERIFY(child.Pid() > 0 && child.Pid() != first);
        QCOMPARE(Find(fx, kLatinHN, QStringLiteral("restarted")).hits_size(), 1);
    }

    // A recogniser program that cannot be started blames no page: the page
    // goes back uncounted. One of another version (a package upgrade under
    // a running server) cannot recognise at all, and the server recognises
    // in its own process instead.
    void childThatCannotStartBlamesNoPage()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QVERIFY(!Import(fx, QStringLiteral("page"), Tiff(TextPage(QStringLiteral("WAITING")))).isEmpty());
        QTemporaryDir dir;
        const std::atomic<bool> stop{false};
        app::RecognizerProcess missing(dir.filePath(QStringLiteral("no-such-program")), nullptr, &stop);
        QVERIFY(missing.Ok());
        QVERIFY(!missing.Available());
        QCOMPARE(app::RecognisePending(fx.Db(), QStringLiteral("test"), missing, 1), 1);
        QCOMPARE(PageStates(fx, QStringLiteral("page")), QStringLiteral("1:waiting:0"));
    }

    void childOfAnotherVersionFallsBackToThisProcess()
    {
        QTemporaryDir dir;
        // Says it is ready in a version of the protocol no server speaks.
        const QString program = dir.filePath(QStringLiteral("other-version"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '\\004\\000\\000\\000\\000\\000\\000\\143' >&3\n");
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
        const std::atomic<bool> stop{false};
        app::RecognizerProcess other(program, nullptr, &stop);
        QVERIFY(!other.Ok());
        QVERIFY2(other.Error().contains(QStringLiteral("another version")), qPrintable(other.Error()));
        QCOMPARE(other.Pid(), 0);

        ServerFixture::Options options;
        options.recognitionThreads = 1;
        options.recognizerProgram = program;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QVERIFY(!Import(fx, QStringLiteral("page"), Tiff(TextPage(QStringLiteral("FALLBACK")))).isEmpty());
        QVERIFY(fx.Server().WaitUntilRecognised(std::chrono::minutes(2)));
        QCOMPARE(PageStates(fx, QStringLiteral("page")), QStringLiteral("1:done:1"));
        QCOMPARE(Find(fx, kLatinHN, QStringLiteral("fallback")).hits_size(), 1);
    }

    // A recognition child is stopped outright while a call is in flight,
    // and goes on when the calls have been quiet a while; a call that
    // lasts lets it run now and then, so the queue still moves.
    void childIsStoppedWhileCallsAreServed()
    {
        app::CallTracker calls(60);
        app::RecognitionPause pause(calls);
        const std::atomic<bool> stop{false};
        app::RecognizerProcess child(DocserverPath(), &pause, &stop);
        QVERIFY2(child.Ok(), qPrintable(child.Error()));
        const pid_t pid = child.Pid();
        // Blocks until the kernel reports the child's next stop or
        // continue.
        const auto waitFor = [pid](int what) {
            siginfo_t info{};
            return ::waitid(P_PID, id_t(pid), &info, what) == 0 ? info.si_code : -1;
        };
        app::CallTracker::Call call;
        calls.Add(&call);
        QCOMPARE(waitFor(WSTOPPED), CLD_STOPPED);
        // Still in flight past the longest pause: let go, and stopped again.
        QCOMPARE(waitFor(WCONTINUED), CLD_CONTINUED);
        QCOMPARE(waitFor(WSTOPPED), CLD_STOPPED);
        calls.Remove(&call);
        QCOMPARE(waitFor(WCONTINUED), CLD_CONTINUED);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("page.tif"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(Tiff(TextPage(QStringLiteral("AFTERWARDS"))));
        f.close();
        const app::RecognitionOutcome outcome = child.RecogniseFile(path, 1, nullptr, {});
        QCOMPARE(outcome.kind, app::RecognitionOutcome::Words);
        QStringList texts;
        for (const app::RecognisedWord& w : outcome.words)
            texts << w.text;
        QVERIFY2(texts.contains(QStringLiteral("AFTERWARDS")), qPrintable(texts.join(' ')));
    }

    // A server stopped in the middle of the queue: the page it held is
    // taken up again after the restart, the pages done stay done, and every
    // page is found once.
    void restartResumesTheQueue_data() { DV_BACKEND_ROWS(); }
    void restartResumesTheQueue()
    {
        DV_BACKEND_FIXTURE(fx);
        const QStringList words = {QStringLiteral("ALPHA"), QStringLiteral("BRAVO"), QStringLiteral("CHARLIE")};
        for (const QString& w : words)
            QVERIFY(!Import(fx, w, Tiff(TextPage(w))).isEmpty());
        // The newest first: CHARLIE was in hand when the server stopped
        // (claimed, nothing stored); BRAVO was done before.
        const QString self = QStringLiteral("127.0.0.1:%1").arg(fx.Port()); // the server's own name
        const auto held = app::ClaimPage(fx.Db(), self);
        QVERIFY(held);
        app::PageRecognizer recognizer;
        QVERIFY2(recognizer.Ok(), qPrintable(recognizer.Error()));
        QCOMPARE(app::RecognisePending(fx.Db(), QStringLiteral("before"), recognizer, 1), 1);
        QCOMPARE(PageStates(fx, QStringLiteral("CHARLIE")), QStringLiteral("1:waiting:1"));
        QCOMPARE(PageStates(fx, QStringLiteral("BRAVO")), QStringLiteral("1:done:1"));
        const QVariant bravoAt = fx.Scalar(QStringLiteral("SELECT p.recognised_at FROM page_text p JOIN documents d ON "
                                                          "d.id = p.document_id WHERE d.comment = 'BRAVO'"));

        fx.SetRecognitionThreads(1);
        QVERIFY(fx.Restart());
        QVERIFY(fx.Server().WaitUntilRecognised(std::chrono::minutes(2)));
        QCOMPARE(PageStates(fx, QStringLiteral("CHARLIE")), QStringLiteral("1:done:2"));
        QCOMPARE(PageStates(fx, QStringLiteral("BRAVO")), QStringLiteral("1:done:1"));
        QCOMPARE(PageStates(fx, QStringLiteral("ALPHA")), QStringLiteral("1:done:1"));
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT p.recognised_at FROM page_text p JOIN documents d ON d.id = "
                                          "p.document_id WHERE d.comment = 'BRAVO'")),
                 bravoAt);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM page_text WHERE state = 'waiting'")).toInt(), 0);
        for (const QString& w : words) {
            const v1::FindInRecordReply reply = Find(fx, kLatinHN, w.toLower());
            QCOMPARE(reply.hits_size(), 1);
            QCOMPARE(Q(reply.hits(0).document_name()), w);
            QCOMPARE(reply.pages_waiting(), 0);
        }
    }

    // The real server killed (SIGKILL) while it recognises: started again
    // under the same name, it takes up the page it held and the pages
    // still waiting, and recognises none of the finished ones again.
    void killedMidQueueResumes()
    {
        QVERIFY2(QFile::exists(DocserverPath()), "DV_DOCSERVER names no program");
        QTemporaryDir dir;
        const QString idle = QStringLiteral("host_name = recognising\nrecognition_threads = 0");
        const QString working = QStringLiteral("host_name = recognising\nrecognition_threads = 1");
        const QString config = WriteConfig(dir.path(), 0, idle);
        QCOMPARE(RunDocserver({"init", "--config", config}).exitCode, 0);
        QCOMPARE(
            RunDocserver({"user", "add", "clerk", "--search", "--add-documents", "--config", config}, "clerk-pass-1\n")
                .exitCode,
            0);
        const QStringList words = {
            QStringLiteral("ALPHA"), QStringLiteral("BRAVO"),    QStringLiteral("CHARLIE"), QStringLiteral("DELTA"),
            QStringLiteral("ECHO"),  QStringLiteral("FOXTROT"),  QStringLiteral("GOLF"),    QStringLiteral("HOTEL"),
            QStringLiteral("INDIA"), QStringLiteral("JULIET"),   QStringLiteral("KILO"),    QStringLiteral("LIMA"),
            QStringLiteral("MIKE"),  QStringLiteral("NOVEMBER"), QStringLiteral("OSCAR"),   QStringLiteral("PAPA")};
        {
            ServeProcess serve(config);
            QVERIFY(serve.Start());
            ServerClient clerk(serve.Host(), QString::fromLatin1(kFixtureClass));
            QVERIFY(clerk.LogOnOk("clerk", "clerk-pass-1"));
            FixtureVisit v;
            v.hn = QStringLiteral("6100001");
            v.number = QStringLiteral("VN6700777");
            v.date = QDateTime(QDate::currentDate(), QTime(9, 0));
            for (const QString& w : words) {
                v1::UploadReply reply;
                QVERIFY(
                    clerk.Upload(HeaderFor(v, w, 1, 1, QStringLiteral("scan.tif")), Tiff(TextPage(w)), &reply).ok());
                QVERIFY2(reply.ok(), reply.message().c_str());
            }
        }
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("kill-check"));
        db.setDatabaseName(dir.filePath(QStringLiteral("site/docserver.db")));
        QVERIFY(db.open());
        auto count = [&](const char* where) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT COUNT(*) FROM page_text WHERE %1").arg(QLatin1String(where)));
            return q.next() ? q.value(0).toInt() : -1;
        };
        QCOMPARE(count("state = 'waiting'"), words.size());
        WriteConfig(dir.path(), 0, working);
        QMap<int, QString> doneBefore; // page id -> when recognised
        {
            ServeProcess serve(config);
            QVERIFY(serve.Start());
            QVERIFY(QTest::qWaitFor([&] { return count("state = 'done'") >= 1; }, 120000));
            serve.Kill9();
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT id, recognised_at FROM page_text WHERE state = 'done'"));
            while (q.next())
                doneBefore.insert(q.value(0).toInt(), q.value(1).toString());
        }
        QVERIFY2(count("state = 'waiting'") >= 1, "the queue ended before the kill");
        {
            ServeProcess serve(config);
            QVERIFY(serve.Start());
            QVERIFY(QTest::qWaitFor([&] { return count("state = 'waiting'") == 0; }, 120000));
            QCOMPARE(count("state = 'done'"), words.size());
            // Each page once: the finished ones kept their time; a page was
            // claimed at most twice (the one in hand at the kill).
            for (auto it = doneBefore.constBegin(); it != doneBefore.constEnd(); ++it) {
                QSqlQuery q(db);
                q.exec(QStringLiteral("SELECT recognised_at, attempts FROM page_text WHERE id = %1").arg(it.key()));
                QVERIFY(q.next());
                QCOMPARE(q.value(0).toString(), it.value());
                QCOMPARE(q.value(1).toInt(), 1);
            }
            QCOMPARE(count("attempts > 2"), 0);
            ServerClient viewer(serve.Host(), QString::fromLatin1(kFixtureClass));
            QVERIFY(viewer.LogOnOk("clerk", "clerk-pass-1"));
            for (const QString& w : words) {
                grpc::ClientContext ctx;
                viewer.Prepare(ctx);
                v1::FindInRecordRequest req;
                req.set_hn("6100001");
                req.set_text(S(w.toLower()));
                v1::FindInRecordReply reply;
                QVERIFY(viewer.Stub().FindInRecord(&ctx, req, &reply).ok());
                QVERIFY2(reply.hits_size() == 1, qPrintable(w));
                QCOMPARE(Q(reply.hits(0).document_name()), w);
            }
        }
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("kill-check"));
    }

    // A damaged file, a blank page and a page that brought its recogniser
    // down each time end as "no text" and are not tried again.
    void unrecognisablePagesAreGivenUp()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        QByteArray damaged = Tiff(TextPage(QStringLiteral("DAMAGED")));
        damaged.truncate(40);
        QVERIFY(!Import(fx, QStringLiteral("damaged"), damaged).isEmpty());
        QImage blank(800, 600, QImage::Format_RGB32);
        blank.fill(Qt::white);
        QVERIFY(!Import(fx, QStringLiteral("blank"), Tiff(blank)).isEmpty());
        QVERIFY(!Import(fx, QStringLiteral("crashing"), Tiff(TextPage(QStringLiteral("CRASH")))).isEmpty());
        // Claimed as often as a page may be, by servers that never came back.
        QVERIFY(fx.Exec(QStringLiteral("UPDATE page_text SET attempts = 3, claimed_by = 'gone:1', claimed_at = "
                                       "'2000-01-01T00:00:00' WHERE document_id = (SELECT id FROM documents WHERE "
                                       "comment = 'crashing')")));
        app::PageRecognizer recognizer;
        QVERIFY2(recognizer.Ok(), qPrintable(recognizer.Error()));
        app::RecognisePending(fx.Db(), QStringLiteral("test"), recognizer, 50);
        QCOMPARE(PageStates(fx, QStringLiteral("damaged")), QStringLiteral("1:no text:1"));
        QCOMPARE(PageStates(fx, QStringLiteral("blank")), QStringLiteral("1:no text:1"));
        QCOMPARE(PageStates(fx, QStringLiteral("crashing")), QStringLiteral("1:no text:3"));
        QCOMPARE(app::RecognisePending(fx.Db(), QStringLiteral("test"), recognizer, 50), 0);
        QCOMPARE(Find(fx, kLatinHN, QStringLiteral("crash")).hits_size(), 0);
        QCOMPARE(Find(fx, kLatinHN, QStringLiteral("crash")).pages_waiting(), 0);
    }

    // Every page of a multi-page file is queued and found by its number.
    void everyPageOfAFileIsRecognised()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        const QString path = QDir::temp().filePath(QStringLiteral("pages.tif"));
        const QByteArray data = MultiPageTiff(
            {TextPage(QStringLiteral("FIRST")), TextPage(QStringLiteral("SECOND")), TextPage(QStringLiteral("THIRD"))},
            path);
        QVERIFY(!data.isEmpty());
        QCOMPARE(app::ImagePageCount(path), 3);
        QVERIFY(!Import(fx, QStringLiteral("three pages"), data).isEmpty());
        QCOMPARE(Find(fx, kLatinHN, QStringLiteral("second")).pages_waiting(), 2); // the referral and page 1
        app::PageRecognizer recognizer;
        QVERIFY2(recognizer.Ok(), qPrintable(recognizer.Error()));
        app::RecognisePending(fx.Db(), QStringLiteral("test"), recognizer, 50);
        QCOMPARE(PageStates(fx, QStringLiteral("three pages")), QStringLiteral("1:done:1 2:done:1 3:done:1"));
        const QStringList words = {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
        for (int i = 0; i < words.size(); ++i) {
            const v1::FindInRecordReply reply = Find(fx, kLatinHN, words[i]);
            QCOMPARE(reply.hits_size(), 1);
            QCOMPARE(reply.hits(0).page(), i + 1);
        }
    }

    // A site with recognition off: no Find offered, no page waited for, no
    // page recognised, whatever the threads.
    void recognitionCanBeTurnedOff()
    {
        ServerFixture::Options options;
        options.recognitionThreads = 1;
        options.recogniseText = false;
        ServerFixture fx(options);
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        ServerClient client(fx);
        grpc::ClientContext ctx;
        client.Prepare(ctx);
        v1::ActivateRequest req;
        req.set_class_name(kFixtureClass);
        v1::ActivateReply activated;
        QVERIFY(client.Stub().Activate(&ctx, req, &activated).ok());
        QVERIFY(!activated.find_in_record());
        QVERIFY(!Import(fx, QStringLiteral("page"), Tiff(TextPage(QStringLiteral("OFF")))).isEmpty());
        const v1::FindInRecordReply reply = Find(fx, kLatinHN, QStringLiteral("off"));
        QVERIFY(reply.ok());
        QCOMPARE(reply.pages_waiting(), 0);
        QVERIFY(!fx.Server().WaitUntilRecognised(std::chrono::milliseconds(0)));
        QCOMPARE(PageStates(fx, QStringLiteral("page")), QStringLiteral("1:waiting:0"));
    }
};

// Pages are drawn with fonts: a GUI application on the offscreen platform.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestServerRecognition test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_server_recognition.moc"
