#pragma once

// A real docserver for tests: started in this process, listening on
// 127.0.0.1 on a port the system chose (port 0), over a temporary SQLite file (or a fresh schema on
// the PostgreSQL server named by DV_TEST_PG), filled with a small known site.
//
//   dv::test::ServerFixture fx;              // SQLite, fixture site
//   QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
//   auto server = dv::CreateObject(fx.ClassName(), fx.Host());
//
// The site (every date is relative to today, so default searches find it):
//   patient kThaiHN  (kThaiName):  OPD visits kThaiVN1 (today - 10 days,
//       documents at levels 1-3: a PNG, a 1-bit TIFF page, a greyscale TIFF,
//       a .txt and a .pdf object), kThaiVN2 (about 1 year ago, one image),
//       kThaiVN3 (about 3 years ago, off-line, one image in the archive),
//       IPD admission kThaiAN1 (about 2 years ago, two images), and
//       kThaiVNRemote (20 days ago), held by another server: its host is
//       "127.0.0.1:1" (nothing listens there) until StartSecondServer() makes
//       it the second server's host; its documents live there.
//   patient kLatinHN (kLatinName): OPD kLatinVN1 (5 days ago, one image, one
//       text object), IPD kLatinAN1 (400 days ago, no documents).
//   patient kNoVisitHN (kNoVisitName): no visits.
// Accounts (passwords below): doctor (search, clearance 3), clerk (search and
// add documents, clearance 1), viewer (search, clearance 1), nobody (no
// rights), disabled (search, clearance 3, but disabled).

#include "appserver/ServerMain.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVector>
#include <memory>

namespace docviewer::v1 {
class DocumentService;
}

namespace dv::test {

inline constexpr char kFixtureClass[] = "Halvex.Wystan";

inline constexpr char kDoctorUser[] = "doctor";
inline constexpr char kDoctorPassword[] = "doctor-pass-1";
inline constexpr char kClerkUser[] = "clerk";
inline constexpr char kClerkPassword[] = "clerk-pass-1";
inline constexpr char kViewerUser[] = "viewer";
inline constexpr char kViewerPassword[] = "viewer-pass-1";
inline constexpr char kNobodyUser[] = "nobody";
inline constexpr char kNobodyPassword[] = "nobody-pass-1";
inline constexpr char kDisabledUser[] = "disabled";
inline constexpr char kDisabledPassword[] = "disabled-pass-1";
inline constexpr char kImporterUser[] = "importer"; // import only
inline constexpr char kImporterPassword[] = "importer-pass-1";

inline constexpr char kThaiHN[] = "4700001";
inline constexpr char kThaiName[] = "นายสมชาย ใจดี";
inline constexpr char kLatinHN[] = "4700002";
inline constexpr char kLatinName[] = "John Smith";
inline constexpr char kNoVisitHN[] = "4700003";
inline constexpr char kNoVisitName[] = "Mary Jones";

inline constexpr char kThaiVN1[] = "VN6701001";
inline constexpr char kThaiVN2[] = "VN6601002";
inline constexpr char kThaiVN3[] = "VN6401003"; // off-line
inline constexpr char kThaiAN1[] = "AN6501001";
inline constexpr char kThaiVNRemote[] = "VN6701009"; // held by the second server
inline constexpr char kLatinVN1[] = "VN6701004";
inline constexpr char kLatinAN1[] = "AN6601002";

enum class Backend { SQLite, PostgreSQL };

struct FixtureVisit {
    int id = 0;
    QString key1;
    QString key2;
    QString hn;
    QDateTime date;
    int kind = 1; // 1 VN, 2 AN
    QString number;
    bool online = true;
    QString serverHost; // as the search returns it
};

struct FixtureDocument {
    int id = 0;
    int visitId = 0;
    int docClass = 1; // 1 image, 2 object
    QString comment;
    QString fileName; // the name on the server
    int level = 1;
    int type = 3;
    int source = 1;
    QByteArray content;
};

class ServerFixture {
public:
    struct Options {
        Backend backend = Backend::SQLite;
        // The PostgreSQL server's conninfo (a cluster of the test's own);
        // empty: DV_TEST_PG.
        QString postgres = {};
        bool withSite = true; // false: accounts only
        QStringList classNames = {QString::fromLatin1(kFixtureClass)};
        int restoreDelaySeconds = 1;
        int sessionIdleMinutes = 30;
        int minPasswordLength = 8;
        int streamIdleSeconds = 60;
        int maxStreamsPerAccount = 16;
        int diskReserveMb = 0; // the tests do not depend on the real disk's free space
        int dbConnections = 16;
        QStringList trustedProxyAddresses = {};
        int maxFailedLogOnsPerAddress = 60;
        // None: tests store pages' words themselves, or recognise on their
        // own thread.
        int recognitionThreads = 0;
        // Set: the recognition threads recognise in child processes of it.
        QString recognizerProgram = {};
        bool recogniseText = true;
        // Both set: the server speaks TLS only, with this pair.
        QString tlsCertFile = {};
        QString tlsKeyFile = {};
    };

    ServerFixture();
    explicit ServerFixture(Options options);
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    // False when the server could not start (Error() says why). A
    // PostgreSQL fixture without DV_TEST_PG is not Ok either: check
    // PostgresAvailable() first and QSKIP.
    bool Ok() const { return server_ != nullptr; }
    QString Error() const { return error_; }
    static bool PostgresAvailable();

    QString Host() const; // "127.0.0.1:port"
    int Port() const;
    QString ClassName() const; // the first class served, "Halvex.Wystan"
    dv::appserver::RunningServer& Server() { return *server_; }
    const dv::appserver::ServerConfig& Config() const { return config_; }
    const dv::appserver::Database& Db() const; // the database of ClassName()
    // PostgreSQL: the schema of this fixture, also the application name of
    // every connection to it; empty for SQLite.
    QString Schema() const { return schema_; }

    // The site as stored.
    FixtureVisit Visit(const QString& number) const;       // by VN/AN; id 0 when unknown
    QVector<FixtureDocument> Documents(int visitId) const; // not deleted, any level

    // Adds straight to the database and content store (no rights checked).
    void AddPatient(const QString& hn, const QString& name, const QDate& birthDate = {}, int sex = 0);
    FixtureVisit AddVisit(const QString& hn, int kind, const QString& number, const QDateTime& date, bool online = true,
                          const QString& serverHost = {});
    FixtureDocument AddDocument(int visitId, int docClass, const QString& comment, const QByteArray& content,
                                const QString& suffix, int level = 1, int type = 3, int source = 1);
    // Rows of the audit, newest last, each "action|account|hn|detail".
    QStringList AuditRows() const;
    // Runs one SQL statement on the database (for test set-up only).
    bool Exec(const QString& sql, const QVariantList& values = {}) const;
    // The first column of the first row of a query; invalid when none.
    QVariant Scalar(const QString& sql, const QVariantList& values = {}) const;

    // Stops and starts again on the same data and port.
    bool Restart();
    // The recognition threads of the next start.
    void SetRecognitionThreads(int threads) { config_.recognitionThreads = threads; }
    // A second server (own database, same accounts) holding kThaiVNRemote with
    // one image; the first site's kThaiVNRemote then names its host.
    ServerFixture* StartSecondServer();

    // Small real files of the site.
    static QByteArray PngPage();     // 200x280 colour PNG
    static QByteArray BilevelTiff(); // 1-bit G4 TIFF page
    static QByteArray GreyTiff();    // 8-bit greyscale TIFF
    static QByteArray PdfObject();   // one-page PDF
    static QByteArray TextObject();  // UTF-8 text

private:
    bool Start();
    void BuildSite();
    QString AdminConnection() const; // the PostgreSQL server's, without the schema

    Options options_;
    QTemporaryDir dir_;
    QString schema_; // PostgreSQL schema of this fixture, also the application name of its connections
    dv::appserver::ServerConfig config_;
    std::unique_ptr<dv::appserver::RunningServer> server_;
    std::unique_ptr<ServerFixture> second_;
    QString error_;
    int port_ = 0;
};

} // namespace dv::test
