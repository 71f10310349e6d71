// Find in a patient's record on sites of 10 k, 100 k and 1 M visits with a
// recognised page for every tenth visit (1 k, 10 k and 100 k pages; the words
// are stored directly, as recognition stores them): FindInRecord over gRPC
// on loopback as a ratio to the smallest site (flat with size) and to the
// bare index query (the same statement through a prepared sqlite3 statement,
// in the same run), and the time of bad texts (two letters, 200 letters,
// search syntax) on the largest site.
// Recognition throughput per core on the demo site's own pages, and the cost
// of a search and a download while the recognition threads are busy, as a
// ratio to the same calls with them idle.

#include "appserver/Demo.h"
#include "appserver/Passwords.h"
#include "appserver/Recognizer.h"
#include "appserver/ServerMain.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"
#include "appserver/TextIndex.h"
#include "appserver/TextWorker.h"
#include "imaging/TiffWriter.h"

#include "docviewer/v1/docviewer.grpc.pb.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <grpcpp/grpcpp.h>
#include <map>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dv::appserver;
namespace v1 = docviewer::v1;

namespace {

constexpr int kVisitsPerPatient = 10;
constexpr int kSizes[] = {10000, 100000, 1000000}; // visits
// The patients searched: the first ones, with a long record of their own
// (kRichPages pages, one of them holding the word searched for), the same
// on every site; every other patient has one page per ten visits.
constexpr int kRichPatients = 20;
constexpr int kRichPages = 60;
constexpr int kWordsPerPage = 60;
const QString kFound = QStringLiteral("HbA1c");

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

QString Hn(int i)
{
    return QString::number(1000000 + i);
}

// A page of common clinical words in Thai and English, drawn at random.
QVector<RecognisedWord> RandomPage(QRandomGenerator& rng, bool marked)
{
    static const QStringList pool =
        QString::fromUtf8("patient ward doctor nurse blood pressure pulse temperature glucose creatinine urine "
                          "sodium potassium normal follow-up discharge admission consent signed ผู้ป่วย แพทย์ พยาบาล "
                          "ความดัน ชีพจร อุณหภูมิ น้ำตาล ยา อาการ ปกติ นัด ตรวจ บันทึก หอผู้ป่วย 120/80 98 37.2 mg/dL")
            .split(QLatin1Char(' '));
    QVector<RecognisedWord> words;
    int x = 100, y = 100;
    for (int i = 0; i < kWordsPerPage; ++i) {
        const QString w = marked && i == kWordsPerPage / 2 ? kFound : pool[int(rng.bounded(pool.size()))];
        words.append({w, QRect(x, y, 30 * int(w.size()), 40)});
        x += 30 * int(w.size()) + 20;
        if (x > 2200) {
            x = 100;
            y += 60;
        }
    }
    return words;
}

struct Site {
    QTemporaryDir dir;
    ServerConfig config;
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<v1::DocumentService::Stub> stub;
    std::string token;
    double generateSeconds = 0;
    int pages = 0;
    const Database& Db() const { return config.classes.first(); }
};

void AddAccount(const Database& db)
{
    QSqlDatabase c = ThreadConnection(db);
    AccountRecord a;
    a.name = QStringLiteral("bench");
    a.hash = HashPassword(QStringLiteral("bench-password"));
    a.canSearch = true;
    a.clearance = 3;
    InsertAccount(c, a);
}

void LogOn(Site& s)
{
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(s.server->Port()), grpc::InsecureChannelCredentials());
    s.stub = v1::DocumentService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
    v1::LogOnRequest req;
    req.set_class_name("Halvex.Wystan");
    req.set_user_name("bench");
    req.set_password("bench-password");
    v1::LogOnReply reply;
    if (!s.stub->LogOn(&ctx, req, &reply).ok() || !reply.logged_on())
        throw std::runtime_error("bench log-on failed");
    s.token = reply.token();
}

// Patients, visits, one image document per page and its recognised words,
// in one transaction.
void Generate(Site& s, int visits)
{
    const Database& db = s.Db();
    QSqlDatabase c = ThreadConnection(db);
    Run(c, QStringLiteral("PRAGMA cache_size = -400000"));
    // Every document's file is a link to one small file: the start-up
    // check of the content store finds them all.
    // (A file takes at most 65000 links: a new one every 50000 pages.)
    QString source;
    QStringList sources;
    auto nextSource = [&] {
        source = QDir(db.contentStore).filePath(QStringLiteral(".bench-page-%1").arg(sources.size()));
        sources << source;
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly) || f.write("page") != 4)
            throw std::runtime_error("cannot write the bench page");
    };
    nextSource();
    Transaction t(c);
    QRandomGenerator rng(42);
    const QDate start = QDate::currentDate().addYears(-10);
    const int patients = visits / kVisitsPerPatient;
    int serial = 0;
    for (int p = 0; p < patients; ++p) {
        const QString hn = Hn(p);
        PutPatient(c, hn, QStringLiteral("Patient %1").arg(p));
        const int pages = p < kRichPatients ? kRichPages : 1;
        for (int v = 0; v < kVisitsPerPatient; ++v) {
            ++serial;
            const VisitRecord visit = InsertVisit(c, hn, 1, QStringLiteral("VN%1").arg(serial),
                                                  QDateTime(start.addDays(int(rng.bounded(3650))), QTime(9, 0)));
            // One tenth of the visits hold pages (all of a rich patient's
            // record in its first visit).
            const int here = v == 0 ? pages : 0;
            for (int k = 0; k < here; ++k) {
                DocumentRecord d;
                d.visitId = visit.id;
                d.docClass = 1;
                d.comment = QStringLiteral("Scan %1").arg(k + 1);
                d.fileName = QStringLiteral("%1.tif").arg(RandomHex(12));
                d.size = 4;
                d.sha256 = QStringLiteral("0");
                d.addedBy = QStringLiteral("bench");
                if (s.pages > 0 && s.pages % 50000 == 0)
                    nextSource();
                if (::link(QFile::encodeName(source).constData(),
                           QFile::encodeName(QDir(db.contentStore).filePath(d.fileName)).constData()) != 0)
                    throw std::runtime_error("cannot link a bench page");
                const DocumentRecord stored = InsertDocument(c, d);
                // The rich patients' record holds the word once.
                StorePageWords(c, stored.id, 1, RandomPage(rng, p < kRichPatients && k == kRichPages / 2));
                ++s.pages;
            }
        }
    }
    t.Commit();
    for (const QString& f : sources)
        QFile::remove(f);
    // The index as the recognition threads leave it once the queue is empty.
    auto segments = [&] {
        QSqlQuery q = Run(c, QStringLiteral("SELECT COUNT(DISTINCT segid) FROM page_text_fts_idx"));
        return q.next() ? q.value(0).toInt() : -1;
    };
    std::fprintf(stderr, "segments before %d\n", segments());
    QElapsedTimer compacting;
    compacting.start();
    int steps = 0;
    while (CompactTextIndex(c))
        ++steps;
    std::fprintf(stderr, "text index compacted in %d steps, %.1f s, segments %d\n", steps,
                 compacting.elapsed() / 1000.0, segments());
    Run(c, QStringLiteral("ANALYZE"));
}

std::map<int, std::unique_ptr<Site>> sites;

Site& SiteOf(int visits)
{
    auto& slot = sites[visits];
    if (slot)
        return *slot;
    slot = std::make_unique<Site>();
    Site& s = *slot;
    Database db;
    db.connection = s.dir.filePath(QStringLiteral("bench.db"));
    db.contentStore = s.dir.filePath(QStringLiteral("content"));
    db.archiveStore = s.dir.filePath(QStringLiteral("archive"));
    s.config.classes.insert(QStringLiteral("Halvex.Wystan"), db);
    s.config.listenAddress = QStringLiteral("127.0.0.1:0");
    s.config.recognitionThreads = 0;
    PrepareDatabase(db);
    QElapsedTimer timer;
    timer.start();
    Generate(s, visits);
    s.generateSeconds = timer.elapsed() / 1000.0;
    AddAccount(db);
    s.server = StartServer(s.config);
    LogOn(s);
    std::fprintf(stderr, "generated %d visits, %d recognised pages in %.1f s\n", visits, s.pages, s.generateSeconds);
    return s;
}

grpc::Status Find(Site& s, const QString& hn, const QString& text, v1::FindInRecordReply* reply)
{
    grpc::ClientContext ctx;
    ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
    ctx.AddMetadata("docviewer-token", s.token);
    v1::FindInRecordRequest req;
    req.set_hn(hn.toStdString());
    req.set_text(text.toStdString());
    return s.stub->FindInRecord(&ctx, req, reply);
}

// The index query of a search as the server runs it, through sqlite3
// itself: the patient's pages and the FTS5 table asked about each.
struct BareQuery {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    explicit BareQuery(const QString& file)
    {
        if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(
                db,
                "SELECT p.id, p.page, p.text FROM visits v CROSS JOIN documents d CROSS JOIN page_text p CROSS "
                "JOIN page_text_fts WHERE v.hn = ? AND v.online = 1 AND d.visit_id = v.id AND d.doc_class = 1 AND "
                "d.deleted = 0 AND d.level <= 3 AND p.document_id = d.id AND p.state = 'done' AND "
                "page_text_fts.rowid = p.id AND page_text_fts MATCH ?",
                -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("bare sqlite3 prepare failed: ") + sqlite3_errmsg(db));
    }
    ~BareQuery()
    {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    int Rows(const std::string& hn, const std::string& phrase)
    {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, hn.c_str(), int(hn.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, phrase.c_str(), int(phrase.size()), SQLITE_TRANSIENT);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
            ++rows;
        }
        return rows;
    }
};

std::map<int, double> findMedians; // by site size

// state.range(0): visits of the site.
void BM_FindInRecord(benchmark::State& state)
{
    const int visits = int(state.range(0));
    Site& s = SiteOf(visits);
    BareQuery bare(s.Db().connection);
    const std::string phrase = "\"" + FoldForMatch(kFound).toStdString() + "\"";
    std::vector<double> served, bareTimes;
    QRandomGenerator rng(7);
    for (auto _ : state) {
        const QString hn = Hn(int(rng.bounded(kRichPatients)));
        auto t0 = std::chrono::steady_clock::now();
        v1::FindInRecordReply reply;
        const grpc::Status st = Find(s, hn, kFound.toLower(), &reply);
        served.push_back(Since(t0));
        if (!st.ok() || !reply.ok() || reply.hits_size() != 1) {
            state.SkipWithError("the search failed or found other than the one page");
            break;
        }
        t0 = std::chrono::steady_clock::now();
        const int rows = bare.Rows(hn.toStdString(), phrase);
        bareTimes.push_back(Since(t0));
        if (rows != 1) {
            state.SkipWithError("the bare query found other than the one page");
            break;
        }
    }
    const double median = Median(served);
    findMedians[visits] = median;
    state.counters["median_find_us"] = median * 1e6;
    state.counters["median_bare_index_us"] = Median(bareTimes) * 1e6;
    state.counters["ratio_to_bare_index"] = Median(bareTimes) > 0 ? median / Median(bareTimes) : 0;
    const auto smallest = findMedians.find(kSizes[0]);
    if (smallest != findMedians.end() && smallest->second > 0)
        state.counters["ratio_to_10k_site"] = median / smallest->second;
    state.counters["recognised_pages"] = s.pages;
    state.counters["generate_s"] = s.generateSeconds;
}
BENCHMARK(BM_FindInRecord)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// The same sites on PostgreSQL (DV_BENCH_PG: a libpq conninfo; skipped
// without), made in the server by set-returning statements, in a schema of
// their own that is dropped at the end.
struct PgSite {
    Site site;
    QString schema;
    Database admin;
};
std::map<int, std::unique_ptr<PgSite>> pgSites;
std::map<int, double> pgMedians;

PgSite& PgSiteOf(int visits)
{
    auto& slot = pgSites[visits];
    if (slot)
        return *slot;
    slot = std::make_unique<PgSite>();
    PgSite& p = *slot;
    Site& s = p.site;
    p.admin.driver = QStringLiteral("QPSQL");
    p.admin.connection = qEnvironmentVariable("DV_BENCH_PG");
    p.schema = QStringLiteral("bench_findtext_%1").arg(RandomHex(4));
    {
        QSqlDatabase c = ThreadConnection(p.admin);
        Run(c, QStringLiteral("CREATE SCHEMA %1").arg(p.schema));
    }
    Database db;
    db.driver = QStringLiteral("QPSQL");
    db.connection = p.admin.connection + QStringLiteral(" options='-c search_path=%1'").arg(p.schema);
    db.contentStore = s.dir.filePath(QStringLiteral("content"));
    db.archiveStore = s.dir.filePath(QStringLiteral("archive"));
    s.config.classes.insert(QStringLiteral("Halvex.Wystan"), db);
    s.config.listenAddress = QStringLiteral("127.0.0.1:0");
    s.config.recognitionThreads = 0;
    PrepareDatabase(db);
    QElapsedTimer timer;
    timer.start();
    QSqlDatabase c = ThreadConnection(db);
    const int patients = visits / kVisitsPerPatient;
    Run(c, QStringLiteral("INSERT INTO patients (hn, name, name_fold) SELECT (1000000 + i)::text, 'Patient ' || i, "
                          "'patient ' || i FROM generate_series(0, %1) i")
               .arg(patients - 1));
    Run(c, QStringLiteral(
               "INSERT INTO visits (hn, kind, number, visit_time, key1, key2, server_host, online) SELECT "
               "(1000000 + s / %1)::text, 1, 'VN' || s, to_char(date '2017-01-01' + (s::bigint * 7919 %% 3650)::int, "
               "'YYYY-MM-DD') || 'T09:00:00', md5(s::text), 'VN' || s, '', 1 FROM generate_series(0, %2) s")
               .arg(kVisitsPerPatient)
               .arg(visits - 1)
               .replace(QLatin1String("%%"), QLatin1String("%")));
    Run(c, QStringLiteral("INSERT INTO documents (visit_id, doc_class, comment, file_name, level, type, source, size, "
                          "sha256, added_by, added_at) SELECT v.id, 1, 'Scan ' || k, md5(v.id || '-' || k) || '.tif', "
                          "1, 3, 1, 4, '0', 'bench', '2026-01-01T00:00:00' FROM visits v CROSS JOIN LATERAL "
                          "generate_series(1, CASE WHEN v.hn::int - 1000000 < %1 THEN %2 ELSE 1 END) k WHERE "
                          "substr(v.number, 3)::int %3 %4 = 0")
               .arg(kRichPatients)
               .arg(kRichPages)
               .arg(QStringLiteral("%"))
               .arg(kVisitsPerPatient));
    // Each page: 60 words drawn from the same pool as the SQLite site.
    Run(c,
        QStringLiteral("UPDATE page_text p SET state = 'done', recognised_at = '2026-01-01T00:00:00', text = t.words, "
                       "text_fold = lower(t.words) FROM (SELECT p2.id, array_to_string(ARRAY(SELECT (string_to_array("
                       "'patient ward doctor nurse blood pressure pulse temperature glucose creatinine urine sodium "
                       "potassium normal follow-up discharge admission consent signed ผู้ป่วย แพทย์ พยาบาล ความดัน "
                       "ชีพจร อุณหภูมิ น้ำตาล ยา อาการ ปกติ นัด ตรวจ บันทึก หอผู้ป่วย 120/80 98 37.2 mg/dL', ' '))"
                       "[1 + floor(random() * 38)::int + 0 * p2.id] FROM generate_series(1, %1)), ' ') AS words "
                       "FROM page_text p2) t WHERE t.id = p.id")
            .arg(kWordsPerPage));
    // The rich patients' record holds the word once, with its words' boxes.
    {
        QSqlQuery q = Run(c, QStringLiteral("SELECT d.id FROM documents d JOIN visits v ON v.id = d.visit_id WHERE "
                                            "v.hn::int - 1000000 < %1 AND d.comment = 'Scan %2'")
                                 .arg(kRichPatients)
                                 .arg(kRichPages / 2 + 1));
        QVector<int> ids;
        while (q.next())
            ids << q.value(0).toInt();
        QRandomGenerator rng(5);
        for (int id : ids)
            StorePageWords(c, id, 1, RandomPage(rng, true));
    }
    // The files, as links (the start-up check of the store looks for them).
    {
        QSqlQuery q = Run(c, QStringLiteral("SELECT file_name FROM documents"));
        QString source;
        int n = 0;
        while (q.next()) {
            if (n++ % 50000 == 0) {
                source = QDir(db.contentStore).filePath(QStringLiteral(".bench-page-%1").arg(n));
                QFile f(source);
                if (!f.open(QIODevice::WriteOnly) || f.write("page") != 4)
                    throw std::runtime_error("cannot write the bench page");
            }
            if (::link(QFile::encodeName(source).constData(),
                       QFile::encodeName(QDir(db.contentStore).filePath(q.value(0).toString())).constData()) != 0)
                throw std::runtime_error("cannot link a bench page");
        }
        s.pages = n;
        for (const QString& f :
             QDir(db.contentStore).entryList({QStringLiteral(".bench-page-*")}, QDir::Files | QDir::Hidden))
            QFile::remove(QDir(db.contentStore).filePath(f));
    }
    Run(c, QStringLiteral("ANALYZE"));
    s.generateSeconds = timer.elapsed() / 1000.0;
    AddAccount(db);
    s.server = StartServer(s.config);
    LogOn(s);
    std::fprintf(stderr, "PostgreSQL: generated %d visits, %d recognised pages in %.1f s\n", visits, s.pages,
                 s.generateSeconds);
    return p;
}

// state.range(0): visits of the site.
void BM_FindInRecordPostgres(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DV_BENCH_PG")) {
        state.SkipWithError("DV_BENCH_PG is not set");
        return;
    }
    const int visits = int(state.range(0));
    PgSite& p = PgSiteOf(visits);
    Site& s = p.site;
    QSqlDatabase c = ThreadConnection(s.Db());
    // The bare index query: the statement FindPageText runs, prepared once.
    QSqlQuery bare(c);
    bare.setForwardOnly(true);
    bare.prepare(QStringLiteral(
        "SELECT p.id, p.page, p.text FROM visits v, documents d, page_text p WHERE v.hn = ? AND v.online = 1 AND "
        "d.visit_id = v.id AND d.doc_class = 1 AND d.deleted = 0 AND d.level <= 3 AND p.document_id = d.id AND "
        "p.state = 'done' AND p.text_fold LIKE ? ESCAPE '\\'"));
    std::vector<double> served, bareTimes;
    QRandomGenerator rng(7);
    for (auto _ : state) {
        const QString hn = Hn(int(rng.bounded(kRichPatients)));
        auto t0 = std::chrono::steady_clock::now();
        v1::FindInRecordReply reply;
        const grpc::Status st = Find(s, hn, kFound.toLower(), &reply);
        served.push_back(Since(t0));
        if (!st.ok() || !reply.ok() || reply.hits_size() != 1) {
            state.SkipWithError("the search failed or found other than the one page");
            break;
        }
        t0 = std::chrono::steady_clock::now();
        bare.bindValue(0, hn);
        bare.bindValue(1, QStringLiteral("%hba1c%"));
        int rows = 0;
        if (bare.exec())
            while (bare.next())
                ++rows;
        bareTimes.push_back(Since(t0));
        if (rows != 1) {
            state.SkipWithError("the bare query found other than the one page");
            break;
        }
    }
    const double median = Median(served);
    pgMedians[visits] = median;
    state.counters["median_find_us"] = median * 1e6;
    state.counters["median_bare_index_us"] = Median(bareTimes) * 1e6;
    state.counters["ratio_to_bare_index"] = Median(bareTimes) > 0 ? median / Median(bareTimes) : 0;
    if (pgMedians.count(kSizes[0]) && pgMedians[kSizes[0]] > 0)
        state.counters["ratio_to_10k_site"] = median / pgMedians[kSizes[0]];
    state.counters["recognised_pages"] = s.pages;
    state.counters["generate_s"] = s.generateSeconds;
}
BENCHMARK(BM_FindInRecordPostgres)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// Bad and awkward texts on the largest site: state.range(0) picks one.
void BM_FindAwkwardText(benchmark::State& state)
{
    static const QStringList texts = {
        QStringLiteral("hb"),                        // two letters: no trigram, the patient's pages read
        QString(200, QLatin1Char('a')),              // the longest text taken
        QStringLiteral("\"x\" OR y* NEAR(a b) %_'"), // search and SQL syntax, taken literally
        QString::fromUtf8("ผู้ป่วย patient"),           // Thai and Latin
        QString(1000, QLatin1Char('a')),             // refused: too long
    };
    const QString text = texts[int(state.range(0))];
    Site& s = SiteOf(kSizes[2]);
    std::vector<double> served;
    QRandomGenerator rng(9);
    for (auto _ : state) {
        const QString hn = Hn(int(rng.bounded(kRichPatients)));
        const auto t0 = std::chrono::steady_clock::now();
        v1::FindInRecordReply reply;
        if (!Find(s, hn, text, &reply).ok()) {
            state.SkipWithError("the search failed");
            break;
        }
        served.push_back(Since(t0));
    }
    state.counters["median_us"] = Median(served) * 1e6;
    state.counters["max_us"] = served.empty() ? 0 : *std::max_element(served.begin(), served.end()) * 1e6;
    state.SetLabel(state.range(0) == 0   ? "two letters"
                   : state.range(0) == 1 ? "200 letters"
                   : state.range(0) == 2 ? "search syntax"
                   : state.range(0) == 3 ? "thai and latin"
                                         : "1000 letters (refused)");
}
BENCHMARK(BM_FindAwkwardText)->DenseRange(0, 4)->Iterations(200)->Unit(benchmark::kMicrosecond);

int ProcessThreads()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Distinct demo-like pages (each its own seed), so no page is a copy.
QVector<QImage> DemoPages(int n)
{
    QVector<QImage> pages;
    for (int i = 0; i < n; ++i)
        pages << DemoFormPage(i % DemoFormPageCount());
    return pages;
}

// Pages per second on one thread (one core), the demo's own forms as the
// site stores them (1-bit, 300 dpi A4).
void BM_RecognitionPerCore(benchmark::State& state)
{
    PageRecognizer recognizer;
    if (!recognizer.Ok()) {
        state.SkipWithError("no recognition data");
        return;
    }
    const QVector<QImage> pages = DemoPages(DemoFormPageCount());
    std::vector<double> times;
    int words = 0;
    int i = 0;
    // The process's threads while a page is recognised: the recogniser
    // starts none of its own.
    const int before = ProcessThreads();
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watch([&] {
        while (!done) {
            most = std::max(most.load(), ProcessThreads());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto _ : state) {
        const QImage page = pages[i++ % pages.size()].convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
        const auto t0 = std::chrono::steady_clock::now();
        words += int(recognizer.Recognise(page).size());
        times.push_back(Since(t0));
    }
    done = true;
    watch.join();
    state.counters["threads_added_while_recognising"] = most - before - 1; // less the watcher
    double total = 0;
    for (double t : times)
        total += t;
    state.counters["pages_per_s_per_core"] = total > 0 ? double(times.size()) / total : 0;
    state.counters["median_page_s"] = Median(times);
    state.counters["words_per_page"] = times.empty() ? 0 : double(words) / double(times.size());
}
BENCHMARK(BM_RecognitionPerCore)->Iterations(6)->Unit(benchmark::kMillisecond);

// A site of the demo's pages waiting: a search and a download with the
// recognition threads idle, then busy on the queue.
struct BusySite {
    Site site;
    v1::VisitRef visit;
    std::string fileName;
};

std::unique_ptr<BusySite> MakeBusySite(int threads, int pagesQueued)
{
    auto b = std::make_unique<BusySite>();
    Site& s = b->site;
    Database db;
    db.connection = s.dir.filePath(QStringLiteral("busy.db"));
    db.contentStore = s.dir.filePath(QStringLiteral("content"));
    db.archiveStore = s.dir.filePath(QStringLiteral("archive"));
    s.config.classes.insert(QStringLiteral("Halvex.Wystan"), db);
    s.config.listenAddress = QStringLiteral("127.0.0.1:0");
    s.config.recognitionThreads = threads;
    PrepareDatabase(db);
    AddAccount(db);
    QSqlDatabase c = ThreadConnection(db);
    PutPatient(c, Hn(0), QStringLiteral("Patient 0"));
    const VisitRecord visit = InsertVisit(c, Hn(0), 1, QStringLiteral("VN1"), QDateTime::currentDateTime());
    b->visit.set_key1(visit.key1.toStdString());
    b->visit.set_key2(visit.key2.toStdString());
    b->visit.set_hn(visit.hn.toStdString());
    // The patient searched holds the first page, recognised; another
    // patient's pages wait, so the search reads the same pages busy or idle.
    PutPatient(c, Hn(1), QStringLiteral("Patient 1"));
    const VisitRecord queued = InsertVisit(c, Hn(1), 1, QStringLiteral("VN2"), QDateTime::currentDateTime());
    // Distinct files: the same page with a different mark in a corner, so
    // no page's words come from another's.
    const QImage form = DemoFormPage(0);
    for (int i = 0; i <= pagesQueued; ++i) {
        QImage page = form.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
        for (int k = 0; k < 32; ++k)
            page.setPixel(10 + k, 10, (i >> (k % 16)) & 1);
        const QByteArray tiff = dv::EncodeTiff(page, 300);
        DocumentRecord d;
        d.visitId = i == 0 ? visit.id : queued.id;
        d.docClass = 1;
        d.comment = QStringLiteral("Page %1").arg(i + 1);
        d.fileName = QStringLiteral("%1.tif").arg(RandomHex(12));
        d.size = tiff.size();
        d.sha256 = QString::fromLatin1(QCryptographicHash::hash(tiff, QCryptographicHash::Sha256).toHex());
        d.addedBy = QStringLiteral("bench");
        QFile f(QDir(db.contentStore).filePath(d.fileName));
        if (!f.open(QIODevice::WriteOnly) || f.write(tiff) != tiff.size())
            throw std::runtime_error("cannot write a bench page");
        const DocumentRecord stored = InsertDocument(c, d);
        if (i == 0) {
            b->fileName = d.fileName.toStdString();
            // One page's words known, for the search to find; the others wait.
            QRandomGenerator rng(3);
            StorePageWords(c, stored.id, 1, RandomPage(rng, true));
        }
    }
    s.server = StartServer(s.config);
    LogOn(s);
    return b;
}

std::map<int, double> busyFind, busyDownload; // by threads busy

// state.range(0): recognition threads (0: idle baseline).
void BM_SearchAndDownloadWhileRecognising(benchmark::State& state)
{
    const int threads = int(state.range(0));
    auto b = MakeBusySite(threads, 120);
    Site& s = b->site;
    // Measured once every thread has a page in hand.
    for (int waited = 0; threads > 0 && waited < 30000; waited += 10) {
        QSqlDatabase c = ThreadConnection(s.Db());
        QSqlQuery q = Run(c, QStringLiteral("SELECT COUNT(*) FROM page_text WHERE claimed_by <> '' OR state <> "
                                            "'waiting'"));
        if (q.next() && q.value(0).toInt() >= threads + 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> finds, downloads;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        v1::FindInRecordReply reply;
        if (!Find(s, Hn(0), kFound, &reply).ok() || reply.hits_size() != 1) {
            state.SkipWithError("the search failed");
            break;
        }
        finds.push_back(Since(t0));
        t0 = std::chrono::steady_clock::now();
        grpc::ClientContext ctx;
        ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
        ctx.AddMetadata("docviewer-token", s.token);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = b->visit;
        req.set_file_name(b->fileName);
        auto reader = s.stub->DownloadDocument(&ctx, req);
        v1::DocumentChunk chunk;
        while (reader->Read(&chunk))
            benchmark::DoNotOptimize(chunk.data().size());
        if (!reader->Finish().ok()) {
            state.SkipWithError("the download failed");
            break;
        }
        downloads.push_back(Since(t0));
    }
    {
        QSqlDatabase c = ThreadConnection(s.Db());
        QSqlQuery q = Run(c, QStringLiteral("SELECT COUNT(*) FROM page_text WHERE state = 'waiting'"));
        state.counters["pages_recognised_meanwhile"] = q.next() ? 120 - q.value(0).toInt() : 0;
    }
    s.server->Stop();
    busyFind[threads] = Median(finds);
    busyDownload[threads] = Median(downloads);
    state.counters["median_find_us"] = Median(finds) * 1e6;
    state.counters["median_download_us"] = Median(downloads) * 1e6;
    if (threads > 0 && busyFind.count(0) && busyFind[0] > 0 && busyDownload[0] > 0) {
        state.counters["find_ratio_to_idle"] = Median(finds) / busyFind[0];
        state.counters["download_ratio_to_idle"] = Median(downloads) / busyDownload[0];
    }
}
BENCHMARK(BM_SearchAndDownloadWhileRecognising)
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    // The demo's pages are drawn with fonts.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [size, site] : sites)
        site->server->Stop();
    for (auto& [size, p] : pgSites) {
        p->site.server->Stop();
        CloseThreadConnection(p->site.Db());
        QSqlDatabase c = ThreadConnection(p->admin);
        Run(c, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(p->schema));
    }
    return 0;
}
