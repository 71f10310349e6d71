// Find in a patient's record on sites of 10 k, 100 k and 1 M visits with a
// recognised page for every tenth visit (1 k, 10 k and 100 k pages; the words
// are stored directly, as recognition stores them): FindInRecord over gRPC
// on loopback as a ratio to the smallest site (flat with size) and to the
// bare index query (the same statement through a prepared sqlite3 statement,
// in the same run), and the time of bad texts (two letters, 200 letters,
// search syntax) on the largest site.
// Recognition throughput per core on the demo site's own pages, the cost of
// a search and a download while the recognition threads are busy, as a
// ratio to the same calls with them idle in rounds between, and a search
// while a long queue is recognised, as a ratio to the compacted index.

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
#include <condition_variable>
#include <cstdio>
#include <grpcpp/grpcpp.h>
#include <map>
#include <sqlite3.h>
#include <sys/resource.h>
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

// The cost of a search and a download while pages are recognised, as a
// ratio to the same calls in the same run with nothing recognised. Rounds
// of calls alternate idle, busy, busy, idle, ... (so a drift of the shared
// machine falls on both), and each busy round is set against the idle round
// next to it. The searches and downloads go to one server that recognises
// nothing; the load of a busy round runs beside it:
//   0 none: an idle round as well (how far two idle rounds differ),
//   1 worker: the recognition threads of the server searched work through
//     the queue (and hold back while it has calls in flight); between busy
//     rounds the waiting pages are held back from them, and they are idle,
//   2 worker, other database: the same on a copy of the queue in another
//     database of the same server (no lock or file shared with the
//     searches),
//   3 recognition only: threads at the worker's priority recognising
//     pages, writing nothing,
//   4 writes only: threads at the worker's priority claiming a page and
//     storing words every recognition's time, recognising nothing,
//   5 compute only: threads at the worker's priority adding numbers in
//     registers, touching no memory,
//   6 memory only: threads at the worker's priority reading a buffer
//     larger than the processor's last-level cache over and over,
//   7 worker, child processes: as 1, each thread recognising in a child
//     process of the server's, which is held stopped while calls are
//     served.
// The last two tell the machine's share from the worker's: a load that
// only computes costs the calls nothing, one that streams memory slows
// them about as much as recognition does.
// The calls follow back to back, the worst case; with DV_BENCH_GAP_MS set
// each download is followed by that pause before the next search.
// Every load keeps its threads and recognisers between rounds; it stops
// after the pages in hand, which the busy round waits for, so rounds can be
// short and many.
enum BusyLoad {
    kLoadNone,
    kLoadWorker,
    kLoadWorkerOtherDb,
    kLoadRecogniseOnly,
    kLoadWritesOnly,
    kLoadComputeOnly,
    kLoadMemoryOnly,
    kLoadWorkerChild
};
constexpr int kQueuedPages = 400;
int EnvOr(const char* name, int fallback)
{
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}
// Recognition of one demo page on one core, for the writes-only load.
constexpr auto kPageTime = std::chrono::milliseconds(290);

// The demo's forms as stored, each made distinct by a mark in a corner, so
// no page's words come from another's.
QVector<QImage> DistinctPages(int n)
{
    QVector<QImage> pages;
    for (int i = 0; i < n; ++i) {
        QImage page = DemoFormPage(i % DemoFormPageCount()).convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
        for (int k = 0; k < 32; ++k)
            page.setPixel(10 + k, 10, (i >> (k % 16)) & 1);
        pages << page;
    }
    return pages;
}

Database BusyDatabase(const QTemporaryDir& dir, const QString& name)
{
    Database db;
    db.connection = dir.filePath(name + QStringLiteral(".db"));
    db.contentStore = dir.filePath(name + QStringLiteral("-content"));
    db.archiveStore = dir.filePath(name + QStringLiteral("-archive"));
    return db;
}

// A site whose patient 0 holds one recognised page (searched and
// downloaded) and whose patient 1 holds the other pages, waiting.
void FillBusySite(const Database& db, const QVector<QByteArray>& tiffs, v1::VisitRef* searched, std::string* fileName)
{
    PrepareDatabase(db);
    AddAccount(db);
    QSqlDatabase c = ThreadConnection(db);
    Transaction t(c);
    PutPatient(c, Hn(0), QStringLiteral("Patient 0"));
    const VisitRecord visit = InsertVisit(c, Hn(0), 1, QStringLiteral("VN1"), QDateTime::currentDateTime());
    PutPatient(c, Hn(1), QStringLiteral("Patient 1"));
    const VisitRecord queued = InsertVisit(c, Hn(1), 1, QStringLiteral("VN2"), QDateTime::currentDateTime());
    for (int i = 0; i < tiffs.size(); ++i) {
        DocumentRecord d;
        d.visitId = i == 0 ? visit.id : queued.id;
        d.docClass = 1;
        d.comment = QStringLiteral("Page %1").arg(i + 1);
        d.fileName = QStringLiteral("%1.tif").arg(RandomHex(12));
        d.size = tiffs[i].size();
        d.sha256 = QString::fromLatin1(QCryptographicHash::hash(tiffs[i], QCryptographicHash::Sha256).toHex());
        d.addedBy = QStringLiteral("bench");
        QFile f(QDir(db.contentStore).filePath(d.fileName));
        if (!f.open(QIODevice::WriteOnly) || f.write(tiffs[i]) != tiffs[i].size())
            throw std::runtime_error("cannot write a bench page");
        const DocumentRecord stored = InsertDocument(c, d);
        if (i == 0) {
            if (searched) {
                searched->set_key1(visit.key1.toStdString());
                searched->set_key2(visit.key2.toStdString());
                searched->set_hn(visit.hn.toStdString());
                *fileName = d.fileName.toStdString();
            }
            QRandomGenerator rng(3);
            StorePageWords(c, stored.id, 1, RandomPage(rng, true));
        }
    }
    t.Commit();
}

int PagesNotWaiting(const Database& db)
{
    QSqlDatabase c = ThreadConnection(db);
    QSqlQuery q = Run(c, QStringLiteral("SELECT COUNT(*) FROM page_text WHERE state <> 'waiting'"));
    return q.next() ? q.value(0).toInt() : 0;
}

// Takes the waiting pages away from the recognition threads (a claim of
// the bench's own that never goes stale), or gives them back.
void HoldQueue(const Database& db, bool hold)
{
    QSqlDatabase c = ThreadConnection(db);
    if (hold)
        Run(c, QStringLiteral("UPDATE page_text SET claimed_by = 'bench-hold', claimed_at = '9999' WHERE state = "
                              "'waiting' AND claimed_by = ''"));
    else
        Run(c, QStringLiteral("UPDATE page_text SET claimed_by = '' WHERE claimed_by = 'bench-hold'"));
}

bool ServerRecognises(BusyLoad load)
{
    return load == kLoadWorker || load == kLoadWorkerOtherDb || load == kLoadWorkerChild;
}

// The load of a busy round, running from Start() until RequestStop() and
// Stopped(). A load of the server's own recognition threads is given that
// server, started with the queue held.
class BusyLoadRunner {
public:
    BusyLoadRunner(BusyLoad load, int threads, Database searched, Database other, RunningServer* server)
        : load_(load), threads_(threads), searched_(std::move(searched)), other_(std::move(other)), server_(server)
    {
        if (load_ == kLoadRecogniseOnly)
            images_ = DistinctPages(DemoFormPageCount());
        if (load_ == kLoadMemoryOnly)
            buffer_.assign(size_t(128) << 20, 1); // four times this machine's 32 MB cache
        if (OwnThreads())
            for (int i = 0; i < threads_; ++i)
                workers_.emplace_back([this, i] { Work(i); });
        if (server_)
            claimant_ = QStringLiteral("127.0.0.1:%1").arg(server_->Port());
    }
    ~BusyLoadRunner()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            quitting_ = true;
            paused_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }

    // Threads of the bench's own, paused between rounds (not a server's).
    bool OwnThreads() const { return load_ != kLoadNone && !ServerRecognises(load_); }
    const Database& Recognised() const { return load_ == kLoadWorkerOtherDb ? other_ : searched_; }

    // Returns once every thread of the load is at work.
    void Start()
    {
        if (OwnThreads()) {
            {
                std::lock_guard lock(mutex_);
                paused_ = false;
            }
            wake_.notify_all();
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return working_ == threads_; });
            return;
        }
        if (!server_)
            return;
        // The queue given back to the worker, which is asked to look now.
        HoldQueue(Recognised(), false);
        server_->WaitUntilRecognised(std::chrono::milliseconds(0));
        for (int waited = 0; Claimed() < threads_ && waited < 60000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Asks the load to stop after the pages in hand.
    void RequestStop()
    {
        if (server_)
            HoldQueue(Recognised(), true);
        std::lock_guard lock(mutex_);
        paused_ = true;
    }
    // Every thread of the load has stopped working.
    bool Stopped()
    {
        if (server_)
            return Claimed() == 0;
        std::lock_guard lock(mutex_);
        return working_ == 0;
    }
    // After Stopped(): until the worker is idle (its index compaction done).
    void Settle()
    {
        if (server_)
            server_->WaitUntilRecognised(std::chrono::seconds(60));
    }

private:
    // Pages the worker has in hand.
    int Claimed()
    {
        QSqlDatabase c = ThreadConnection(Recognised());
        QSqlQuery q =
            Run(c, QStringLiteral("SELECT COUNT(*) FROM page_text WHERE state = 'waiting' AND claimed_by = ?"),
                {claimant_});
        return q.next() ? q.value(0).toInt() : 0;
    }

    // Waits while paused; false when the load ends.
    bool WaitForWork()
    {
        std::unique_lock lock(mutex_);
        if (paused_ && working_ > 0) {
            --working_;
            changed_.notify_all();
        }
        wake_.wait(lock, [&] { return quit_ || !paused_; });
        if (quit_)
            return false;
        ++working_;
        changed_.notify_all();
        return true;
    }

    void Work(int i)
    {
        LowerRecognitionPriority();
        const Database& db = Recognised();
        const QString claimant = QStringLiteral("bench-load-%1").arg(i);
        std::unique_ptr<PageRecognizer> recognizer;
        if (load_ == kLoadRecogniseOnly)
            recognizer = std::make_unique<PageRecognizer>();
        QRandomGenerator rng{quint32(i)};
        for (int k = i; WaitForWork(); ++k) {
            while (!paused_) {
                if (load_ == kLoadComputeOnly) {
                    unsigned long x = 0;
                    for (unsigned long j = 0; j < 50000000UL && !paused_; ++j)
                        benchmark::DoNotOptimize(x += j);
                    continue;
                }
                if (load_ == kLoadMemoryOnly) {
                    unsigned long x = 0;
                    for (size_t j = 0; j < buffer_.size() && !paused_; j += 64) // a read a cache line
                        benchmark::DoNotOptimize(x += buffer_[j]);
                    continue;
                }
                if (load_ == kLoadRecogniseOnly) {
                    benchmark::DoNotOptimize(recognizer->Recognise(images_[k++ % images_.size()], &quitting_).size());
                    continue;
                }
                const auto claim = ClaimPage(db, claimant);
                if (!claim) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                // The worker's database traffic for a page, the recognition
                // replaced by a wait of its time.
                std::this_thread::sleep_for(kPageTime);
                QSqlDatabase c = ThreadConnection(db);
                RunKept(c, QStringLiteral("PRAGMA synchronous=NORMAL")).finish();
                Transaction t(c);
                StorePageWords(c, claim->documentId, claim->page, RandomPage(rng, false));
                t.Commit();
            }
        }
        CloseThreadConnection(db);
    }

    const BusyLoad load_;
    const int threads_;
    const Database searched_, other_;
    QVector<QImage> images_;
    std::vector<char> buffer_;    // read by the memory-only load
    RunningServer* const server_; // whose recognition threads are the load, or none
    QString claimant_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, changed_;
    std::atomic<bool> paused_{true};
    bool quit_ = false;
    std::atomic<bool> quitting_{false}; // quit_, for a page in hand
    int working_ = 0;
};

double LoadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readLine().split(' ').value(0).toDouble() : 0;
}

double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// state.range(0): threads of the load; state.range(1): the BusyLoad.
void BM_SearchAndDownloadWhileRecognising(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const auto load = BusyLoad(state.range(1));
    QTemporaryDir dir;
    QVector<QByteArray> tiffs;
    for (const QImage& page : DistinctPages(kQueuedPages + 1))
        tiffs << dv::EncodeTiff(page, 300);
    Site s;
    const Database searched = BusyDatabase(dir, QStringLiteral("searched"));
    const Database other = BusyDatabase(dir, QStringLiteral("other"));
    v1::VisitRef visit;
    std::string fileName;
    FillBusySite(searched, tiffs, &visit, &fileName);
    if (load == kLoadWorkerOtherDb)
        FillBusySite(other, tiffs, nullptr, nullptr);
    s.config.classes.insert(QStringLiteral("Halvex.Wystan"), searched);
    if (load == kLoadWorkerOtherDb)
        s.config.classes.insert(QStringLiteral("Halvex.Other"), other);
    s.config.listenAddress = QStringLiteral("127.0.0.1:0");
    s.config.recognitionThreads = ServerRecognises(load) ? threads : 0;
    if (load == kLoadWorkerChild)
        s.config.recognizerProgram = QStringLiteral(DV_DOCSERVER_PROGRAM);
    if (ServerRecognises(load))
        HoldQueue(load == kLoadWorkerOtherDb ? other : searched, true);
    s.server = StartServer(s.config);
    LogOn(s);
    const int rounds = 4 * EnvOr("DV_BENCH_ROUND_QUADS", 40);
    const int callsPerRound = EnvOr("DV_BENCH_ROUND_CALLS", 40);
    // A person's pace: this long between a download and the next search
    // (0: back to back, the worst case).
    const auto gap = std::chrono::milliseconds(EnvOr("DV_BENCH_GAP_MS", 0));
    BusyLoadRunner runner(load, threads, searched, other, ServerRecognises(load) ? s.server.get() : nullptr);
    const int doneBefore = PagesNotWaiting(runner.Recognised());

    auto pair = [&](double* find, double* download) {
        auto t0 = std::chrono::steady_clock::now();
        v1::FindInRecordReply reply;
        if (!Find(s, Hn(0), kFound, &reply).ok() || reply.hits_size() != 1)
            return false;
        *find = Since(t0);
        t0 = std::chrono::steady_clock::now();
        grpc::ClientContext ctx;
        ctx.AddMetadata("docviewer-class", "Halvex.Wystan");
        ctx.AddMetadata("docviewer-token", s.token);
        v1::DownloadDocumentRequest req;
        *req.mutable_visit() = visit;
        req.set_file_name(fileName);
        auto reader = s.stub->DownloadDocument(&ctx, req);
        v1::DocumentChunk chunk;
        while (reader->Read(&chunk))
            benchmark::DoNotOptimize(chunk.data().size());
        if (!reader->Finish().ok())
            return false;
        *download = Since(t0);
        return true;
    };
    const double loadBefore = LoadAverage();
    std::vector<double> roundFind(rounds), roundDownload(rounds);
    std::vector<double> idleFinds, idleDownloads, busyFinds, busyDownloads;
    for (auto _ : state) {
        // Warm: the connections, the statements and the pages' cache.
        for (int i = 0; i < 200; ++i) {
            double f = 0, d = 0;
            pair(&f, &d);
        }
        for (int r = 0; r < rounds; ++r) {
            const bool busy = r % 4 == 1 || r % 4 == 2;
            if (busy) {
                runner.Start();
            }
            std::vector<double> finds, downloads;
            // A busy round lasts until its load has stopped.
            for (int i = 0; i < callsPerRound || (busy && !runner.Stopped()); ++i) {
                if (busy && i == callsPerRound)
                    runner.RequestStop();
                double f = 0, d = 0;
                if (!pair(&f, &d)) {
                    state.SkipWithError("a search or a download failed");
                    return;
                }
                finds.push_back(f);
                downloads.push_back(d);
                if (gap.count() > 0)
                    std::this_thread::sleep_for(gap);
            }
            if (busy)
                runner.Settle();
            roundFind[r] = Median(finds);
            roundDownload[r] = Median(downloads);
            (busy ? busyFinds : idleFinds).insert((busy ? busyFinds : idleFinds).end(), finds.begin(), finds.end());
            (busy ? busyDownloads : idleDownloads)
                .insert((busy ? busyDownloads : idleDownloads).end(), downloads.begin(), downloads.end());
        }
    }
    // Each busy round against the idle round beside it (1-0, 2-3, 5-4, 6-7...).
    std::vector<double> findRatios, downloadRatios;
    for (int r = 0; r < rounds; r += 4) {
        findRatios.push_back(roundFind[r + 1] / roundFind[r]);
        findRatios.push_back(roundFind[r + 2] / roundFind[r + 3]);
        downloadRatios.push_back(roundDownload[r + 1] / roundDownload[r]);
        downloadRatios.push_back(roundDownload[r + 2] / roundDownload[r + 3]);
    }
    state.counters["pages_recognised"] = PagesNotWaiting(runner.Recognised()) - doneBefore;
    state.counters["idle_find_us"] = Median(idleFinds) * 1e6;
    state.counters["busy_find_us"] = Median(busyFinds) * 1e6;
    state.counters["idle_find_p90_us"] = Quantile(idleFinds, 0.9) * 1e6;
    state.counters["busy_find_p90_us"] = Quantile(busyFinds, 0.9) * 1e6;
    state.counters["idle_download_us"] = Median(idleDownloads) * 1e6;
    state.counters["busy_download_us"] = Median(busyDownloads) * 1e6;
    state.counters["find_ratio"] = Median(findRatios);
    state.counters["find_ratio_q1"] = Quantile(findRatios, 0.25);
    state.counters["find_ratio_q3"] = Quantile(findRatios, 0.75);
    state.counters["download_ratio"] = Median(downloadRatios);
    state.counters["download_ratio_q1"] = Quantile(downloadRatios, 0.25);
    state.counters["download_ratio_q3"] = Quantile(downloadRatios, 0.75);
    state.counters["load_average"] = (loadBefore + LoadAverage()) / 2;
    s.server->Stop();
    CloseThreadConnection(searched);
    CloseThreadConnection(other);
    static const char* const names[] = {"none (idle against idle)",
                                        "worker",
                                        "worker, other database",
                                        "recognition only",
                                        "writes only",
                                        "compute only",
                                        "memory only",
                                        "worker, child processes"};
    state.SetLabel(names[load]);
}
BENCHMARK(BM_SearchAndDownloadWhileRecognising)
    ->Args({0, kLoadNone})
    ->Args({2, kLoadWorker})
    ->Args({4, kLoadWorker})
    ->Args({2, kLoadWorkerOtherDb})
    ->Args({4, kLoadWorkerOtherDb})
    ->Args({2, kLoadRecogniseOnly})
    ->Args({4, kLoadRecogniseOnly})
    ->Args({2, kLoadWritesOnly})
    ->Args({2, kLoadComputeOnly})
    ->Args({2, kLoadMemoryOnly})
    ->Args({1, kLoadWorker})
    ->Args({2, kLoadWorkerChild})
    ->Args({4, kLoadWorkerChild})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A search while a long queue is recognised: pages stored one transaction
// each, as recognition stores them, leave the index in segments that the
// worker compacts only once the queue is empty. Searches of patients
// holding a twentieth of the pages each, between the pages stored (from
// half of them on), against the same searches once the index is compacted.
void BM_SearchDuringLongQueue(benchmark::State& state)
{
    const int pages = int(state.range(0));
    QTemporaryDir dir;
    Site s;
    const Database db = BusyDatabase(dir, QStringLiteral("queue"));
    PrepareDatabase(db);
    AddAccount(db);
    QSqlDatabase c = ThreadConnection(db);
    QVector<int> visits;
    for (int p = 0; p < 20; ++p) {
        PutPatient(c, Hn(p), QStringLiteral("Patient %1").arg(p));
        visits << InsertVisit(c, Hn(p), 1, QStringLiteral("VN%1").arg(p), QDateTime::currentDateTime()).id;
    }
    s.config.classes.insert(QStringLiteral("Halvex.Wystan"), db);
    s.config.listenAddress = QStringLiteral("127.0.0.1:0");
    s.config.recognitionThreads = 0;
    s.server = StartServer(s.config);
    LogOn(s);
    auto search = [&](int i) {
        const auto t0 = std::chrono::steady_clock::now();
        v1::FindInRecordReply reply;
        Find(s, Hn(i % 20), kFound, &reply);
        return Since(t0);
    };
    std::vector<double> during, compacted, stores;
    for (auto _ : state) {
        RunKept(c, QStringLiteral("PRAGMA synchronous=NORMAL")).finish();
        QRandomGenerator rng(11);
        for (int k = 0; k < pages; ++k) {
            DocumentRecord d;
            d.visitId = visits[k % visits.size()];
            d.docClass = 1;
            d.comment = QStringLiteral("Scan %1").arg(k);
            d.fileName = QStringLiteral("%1.tif").arg(RandomHex(12));
            d.size = 4;
            d.sha256 = QStringLiteral("0");
            d.addedBy = QStringLiteral("bench");
            QFile f(QDir(db.contentStore).filePath(d.fileName));
            if (!f.open(QIODevice::WriteOnly) || f.write("page") != 4)
                throw std::runtime_error("cannot write a bench page");
            const auto t0 = std::chrono::steady_clock::now();
            {
                Transaction t(c);
                const DocumentRecord stored = InsertDocument(c, d);
                StorePageWords(c, stored.id, 1, RandomPage(rng, k < 20));
                t.Commit();
            }
            stores.push_back(Since(t0));
            if (k >= pages / 2 && k % 10 == 0)
                during.push_back(search(k));
        }
        QSqlQuery q = Run(c, QStringLiteral("SELECT COUNT(DISTINCT segid) FROM page_text_fts_idx"));
        state.counters["segments_at_end"] = q.next() ? q.value(0).toInt() : -1;
        q.finish();
        while (CompactTextIndex(c)) {
        }
        for (int i = 0; i < 200; ++i)
            compacted.push_back(search(i));
    }
    double storing = 0;
    for (double t : stores)
        storing += t;
    state.counters["find_during_queue_us"] = Median(during) * 1e6;
    state.counters["find_during_queue_p90_us"] = Quantile(during, 0.9) * 1e6;
    state.counters["find_compacted_us"] = Median(compacted) * 1e6;
    state.counters["ratio_to_compacted"] = Median(during) / Median(compacted);
    state.counters["store_ms_per_page"] = storing / pages * 1e3;
    s.server->Stop();
    CloseThreadConnection(db);
}
BENCHMARK(BM_SearchDuringLongQueue)->Arg(3000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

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
