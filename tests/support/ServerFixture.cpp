/*
 * Runs a document server inside the test process over a database and file stores that belong to
 * one fixture, and fills them with known accounts, patients, visits and documents. The constructor
 * builds the configuration, prepares the database, inserts the accounts, starts the server and
 * then adds the site; a failure on the way ends up in error_ with server_ null. The Add and read
 * helpers bypass the server and work on the same database and folders through Db(), so they need a
 * constructor that got as far as filling config_.classes. The port found by the first start is
 * kept in port_, which restarts and host names rely on.
 */
#include "tests/support/ServerFixture.h"

#include "appserver/ContentStore.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"
#include "imaging/TiffWriter.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSqlQuery>
#include <stdexcept>

namespace dv::test {

using namespace dv::appserver;

namespace {

// The constructor stores hash and does not read password, so a changed password constant needs a
// new hash in the table as well, or log-on with it will not match.
struct FixtureAccount {
    const char* name;
    const char* password;
    // The password hashed once by HashPassword (hashing is slow on purpose,
    // and every test function starts its own fixture).
    const char* hash;
    bool canSearch;
    bool canAdd;
    int clearance;
    bool disabled;
    const char* description;
};

const FixtureAccount kAccounts[] = {
    {kDoctorUser, kDoctorPassword,
     "$argon2id$v=19$m=65536,t=2,p=1$0Gfmy2FYLrl1NYQH+GgFgw$zKogNWQrNk/HobAX5UtxTosZEfJRCTc6tovktW5IJ8I", true, false,
     3, false, "Doctor on the ward"},
    {kClerkUser, kClerkPassword,
     "$argon2id$v=19$m=65536,t=2,p=1$ut5KQy38n1tyqt6ZCVIfZA$B26YhOtZUlH4OAi7wFeWa2NUdsmcQZ1/eg3U3BtfZoM", true, true, 1,
     false, "Medical records clerk"},
    {kViewerUser, kViewerPassword,
     "$argon2id$v=19$m=65536,t=2,p=1$NXb1jfPhqTMN6byjLuZElA$k5YjkiTqjGG4mXwGE1brWGqH0OondBHo4/99hpf1yRk", true, false,
     1, false, "Read-only viewer"},
    {kNobodyUser, kNobodyPassword,
     "$argon2id$v=19$m=65536,t=2,p=1$c4g9Gce9YZTKIy+wyDS1iw$WaRPH4xwPSppqp+3BQEJFy6t/JABV1pSXPAhxhDv49g", false, false,
     1, false, "Account without rights"},
    {kDisabledUser, kDisabledPassword,
     "$argon2id$v=19$m=65536,t=2,p=1$KMRbh9WG5slei1lvOpMfAg$J1eDWcVreWuXz4OyqxBGQVMHoVT8f9ZOER99iCWNKwQ", true, false,
     3, true, "Left the hospital"},
    {kImporterUser, kImporterPassword,
     "$argon2id$v=19$m=65536,t=2,p=1$OpO4DzMXQTZI5GzmQFjKNA$R4AzrOghPSGlOCsGG4OMgLBLG5SiT600t1eeZ1Yi9+M", false, true,
     1, false, "Scanning station: import only"},
};

// The result is in local time and counts whole calendar days back from today: DaysAgo(10, 9, 30)
// is 09:30 ten days ago. Multiples of 365 ignore leap days, so 3 * 365 can miss the same calendar
// date by a day.
QDateTime DaysAgo(int days, int hour, int minute)
{
    return QDateTime(QDate::currentDate().addDays(-days), QTime(hour, minute));
}

} // namespace

ServerFixture::ServerFixture() : ServerFixture(Options{}) {}

// Exceptions do not leave this constructor. The object therefore always counts as built and its
// destructor runs, which is what removes the schema and folder of a fixture that failed halfway.
// Callers must look at Ok().
ServerFixture::ServerFixture(Options options) : options_(std::move(options))
{
    try {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder");
        Database db;
        if (options_.backend == Backend::PostgreSQL) {
            if (options_.postgres.isEmpty() && !PostgresAvailable())
                throw std::runtime_error("DV_TEST_PG is not set");
            // The random suffix keeps fixtures that share one PostgreSQL server apart. The name is
            // recorded before the schema exists, so the destructor tries to drop it even when a
            // later step fails.
            schema_ = QStringLiteral("fx_") + RandomHex(8);
            Database admin;
            admin.driver = QStringLiteral("QPSQL");
            admin.connection = AdminConnection();
            {
                QSqlDatabase c = ThreadConnection(admin);
                Run(c, QStringLiteral("CREATE SCHEMA %1").arg(schema_));
            }
            db.driver = QStringLiteral("QPSQL");
            // The search_path option makes unqualified table names resolve inside this schema, so
            // the same SQL serves both backends. For schema fx_ab the text added is: options='-c
            // search_path=fx_ab' application_name=fx_ab. The arg call applies to this literal
            // alone, so a percent sign in the admin connection is left as it is.
            db.connection =
                admin.connection + QStringLiteral(" options='-c search_path=%1' application_name=%1").arg(schema_);
        } else {
            db.driver = QStringLiteral("QSQLITE");
            db.connection = dir_.filePath(QStringLiteral("docserver.db"));
        }
        db.contentStore = dir_.filePath(QStringLiteral("content"));
        db.archiveStore = dir_.filePath(QStringLiteral("archive"));
        db.recogniseText = options_.recogniseText;
        // Every class name gets a copy of the same settings, so all classes served share one
        // database and one pair of stores. db must be complete by this point, because later
        // changes to it would not reach config_.
        for (const QString& name : options_.classNames)
            config_.classes.insert(name, db);
        config_.restoreDelaySeconds = options_.restoreDelaySeconds;
        config_.sessionIdleMinutes = options_.sessionIdleMinutes;
        config_.minPasswordLength = options_.minPasswordLength;
        config_.streamIdleSeconds = options_.streamIdleSeconds;
        config_.maxStreamsPerAccount = options_.maxStreamsPerAccount;
        config_.diskReserveMb = options_.diskReserveMb;
        config_.dbConnections = options_.dbConnections;
        config_.trustedProxyAddresses = options_.trustedProxyAddresses;
        config_.maxFailedLogOnsPerAddress = options_.maxFailedLogOnsPerAddress;
        config_.recognitionThreads = options_.recognitionThreads;
        config_.recognizerProgram = options_.recognizerProgram;
        config_.tlsCertFile = options_.tlsCertFile;
        config_.tlsKeyFile = options_.tlsKeyFile;
        PrepareDatabase(db);
        {
            QSqlDatabase c = ThreadConnection(db);
            // All accounts go in under one transaction, and Commit is reached only when each
            // insert has returned without throwing.
            Transaction t(c);
            for (const FixtureAccount& a : kAccounts) {
                AccountRecord r;
                r.name = QString::fromUtf8(a.name);
                r.hash = QString::fromLatin1(a.hash);
                r.description = QString::fromUtf8(a.description);
                r.canSearch = a.canSearch;
                r.canAdd = a.canAdd;
                r.clearance = a.clearance;
                r.disabled = a.disabled;
                InsertAccount(c, r);
            }
            t.Commit();
        }
        // Start catches its own exceptions and has already set error_, so returning here keeps its
        // message.
        if (!Start())
            return;
        // The site comes after the start because Visit fills in an empty host from port_, which is
        // 0 until the server has a port. If building throws, the handler below drops the running
        // server too, so a half-filled site never reports Ok.
        if (options_.withSite)
            BuildSite();
    } catch (const std::exception& e) {
        error_ = QString::fromUtf8(e.what());
        server_.reset();
    }
}

// The order matters: both servers go first, then this thread's own connection, and then the
// storage beneath them. dir_ is a member, so its folder is removed after this body, when the
// SQLite file is no longer held open here.
ServerFixture::~ServerFixture()
{
    second_.reset();
    if (server_)
        server_->Stop();
    server_.reset();
    // Db() looks the class up without checking, so it must not be called when the constructor
    // failed before filling the map.
    if (!config_.classes.isEmpty())
        CloseThreadConnection(Db());
    if (!schema_.isEmpty()) {
        try {
            Database admin;
            admin.driver = QStringLiteral("QPSQL");
            admin.connection = AdminConnection();
            QSqlDatabase c = ThreadConnection(admin);
            // CASCADE takes the tables along with the schema. Errors are swallowed because an
            // exception leaving a destructor would end the test program.
            Run(c, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema_));
        } catch (const std::exception&) {
        }
    }
}

QString ServerFixture::AdminConnection() const
{
    // A connection given in the options wins over the environment variable.
    return options_.postgres.isEmpty() ? qEnvironmentVariable("DV_TEST_PG") : options_.postgres;
}

bool ServerFixture::PostgresAvailable()
{
    return !qEnvironmentVariable("DV_TEST_PG").isEmpty();
}

bool ServerFixture::Start()
{
    // Port 0 the first time: the system gives a free port, and the server
    // says which. A restart asks for that port again.
    config_.listenAddress = QStringLiteral("127.0.0.1:%1").arg(port_);
    try {
        server_ = StartServer(config_);
        port_ = server_->Port();
        error_.clear();
        return true;
    } catch (const std::exception& e) {
        error_ = QString::fromUtf8(e.what());
        return false;
    }
}

// The old server is destroyed before the new one starts, since both want the same port. Changes
// made to config_ in between, such as SetRecognitionThreads, take effect here. A reference
// obtained earlier from Server() is dangling afterwards, and after a failed restart Ok() is false.
bool ServerFixture::Restart()
{
    if (server_)
        server_->Stop();
    server_.reset();
    return Start();
}

QString ServerFixture::Host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}
int ServerFixture::Port() const
{
    return port_;
}
QString ServerFixture::ClassName() const
{
    return options_.classNames.value(0);
}
// Requires ClassName() to be a key of config_.classes; there is no check for a missing entry. The
// reference points into config_, so it lives no longer than the fixture.
const Database& ServerFixture::Db() const
{
    return config_.classes.constFind(ClassName()).value();
}

void ServerFixture::AddPatient(const QString& hn, const QString& name, const QDate& birthDate, int sex)
{
    QSqlDatabase c = ThreadConnection(Db());
    PutPatient(c, hn, name);
    SetPatientDetails(c, hn, birthDate, sex);
}

FixtureVisit ServerFixture::AddVisit(const QString& hn, int kind, const QString& number, const QDateTime& date,
                                     bool online, const QString& serverHost)
{
    QSqlDatabase c = ThreadConnection(Db());
    // An unknown patient is created with an empty name, while an existing one keeps the name it
    // has. Add the patient first when the name matters.
    if (!PatientName(c, hn))
        PutPatient(c, hn, QString());
    InsertVisit(c, hn, kind, number, date, online, serverHost);
    // The visit is read back by number, and Visit picks the lowest id. If the number was already
    // in use, the earlier visit is returned, not the one just inserted.
    return Visit(number);
}

// The file is stored before the row is inserted, so a failed write or commit throws without
// leaving a row that points to a missing file.
FixtureDocument ServerFixture::AddDocument(int visitId, int docClass, const QString& comment, const QByteArray& content,
                                           const QString& suffix, int level, int type, int source)
{
    QSqlDatabase c = ThreadConnection(Db());
    const auto visit = VisitById(c, visitId);
    if (!visit)
        throw std::runtime_error("AddDocument: no such visit");
    DocumentRecord d;
    d.visitId = visitId;
    d.docClass = docClass;
    d.comment = comment;
    // The "x." is just a carrier for the suffix: "png" is passed as "x.png". The name the document
    // really gets is generated, and is returned in fileName.
    d.fileName = NewStoreFileName(QStringLiteral("x.") + suffix);
    d.level = level;
    d.type = type;
    d.source = source;
    d.size = content.size();
    // The visit's online flag chooses the folder. Documents makes the same choice when reading, so
    // flipping the flag later with Exec makes it look in the other store.
    IncomingFile f(visit->online ? Db().contentStore : Db().archiveStore);
    if (!f.Write(content.constData(), content.size()))
        throw std::runtime_error("AddDocument: cannot write the file");
    d.sha256 = f.Sha256Hex();
    if (!f.Commit(d.fileName))
        throw std::runtime_error("AddDocument: cannot store the file");
    d.addedBy = QStringLiteral("fixture");
    d = InsertDocument(c, d);
    FixtureDocument out;
    out.id = d.id;
    out.visitId = visitId;
    out.docClass = docClass;
    out.comment = comment;
    out.fileName = d.fileName;
    out.level = level;
    out.type = type;
    out.source = source;
    out.content = content;
    return out;
}

FixtureVisit ServerFixture::Visit(const QString& number) const
{
    QSqlDatabase c = ThreadConnection(Db());
    QSqlQuery q = Run(c, QStringLiteral("SELECT id FROM visits WHERE number = ? ORDER BY id LIMIT 1"), {number});
    FixtureVisit out;
    // An unknown number gives a default visit, whose id of 0 tells the caller nothing was found.
    if (!q.next())
        return out;
    const auto v = VisitById(c, q.value(0).toInt());
    out.id = v->id;
    out.key1 = v->key1;
    out.key2 = v->key2;
    out.hn = v->hn;
    out.date = v->time;
    out.kind = v->kind;
    out.number = v->number;
    out.online = v->online;
    // An empty stored host means the visit is held by this server, so the current address is put
    // in its place. It is computed on each call and not saved.
    out.serverHost = v->serverHost.isEmpty() ? Host() : v->serverHost;
    return out;
}

QVector<FixtureDocument> ServerFixture::Documents(int visitId) const
{
    QSqlDatabase c = ThreadConnection(Db());
    const auto visit = VisitById(c, visitId);
    QVector<FixtureDocument> out;
    for (const DocumentRecord& d : VisitDocuments(c, visitId)) {
        FixtureDocument f;
        f.id = d.id;
        f.visitId = d.visitId;
        f.docClass = d.docClass;
        f.comment = d.comment;
        f.fileName = d.fileName;
        f.level = d.level;
        f.type = d.type;
        f.source = d.source;
        QFile file(QDir(visit && visit->online ? Db().contentStore : Db().archiveStore).filePath(d.fileName));
        // A file that cannot be opened leaves content empty, but the document is still listed.
        // Tests that care about the bytes must check them.
        if (file.open(QIODevice::ReadOnly))
            f.content = file.readAll();
        out.append(f);
    }
    return out;
}

QStringList ServerFixture::AuditRows() const
{
    QSqlDatabase c = ThreadConnection(Db());
    QStringList rows;
    for (const AuditRecord& r : ReadAudit(c, {}, {}, {}, {}))
        rows << QStringList{r.action, r.account, r.hn, r.detail}.join(QLatin1Char('|'));
    return rows;
}

// True means the statement ran without throwing, not that it changed anything: an UPDATE matching
// no rows also returns true.
bool ServerFixture::Exec(const QString& sql, const QVariantList& values) const
{
    try {
        QSqlDatabase c = ThreadConnection(Db());
        Run(c, sql, values);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A failed query and a query without rows both give an invalid QVariant, so a misspelt table name
// looks like an empty result.
QVariant ServerFixture::Scalar(const QString& sql, const QVariantList& values) const
{
    try {
        QSqlDatabase c = ThreadConnection(Db());
        QSqlQuery q = Run(c, sql, values);
        return q.next() ? q.value(0) : QVariant();
    } catch (const std::exception&) {
        return {};
    }
}

// Needs the site's kThaiVNRemote visit, so it is meant for a fixture built with withSite. Repeated
// calls return the same server. On failure the result is null and error_ holds the second server's
// message, while this fixture keeps running.
ServerFixture* ServerFixture::StartSecondServer()
{
    if (second_)
        return second_.get();
    Options o = options_;
    // The copied options keep the same backend, but the new fixture makes its own folder or
    // schema. Without the site it starts with accounts alone, and the remote visit is the first
    // one added.
    o.withSite = false;
    auto second = std::make_unique<ServerFixture>(o);
    if (!second->Ok()) {
        error_ = second->Error();
        return nullptr;
    }
    const FixtureVisit here = Visit(QString::fromLatin1(kThaiVNRemote));
    second->AddPatient(here.hn, QString::fromUtf8(kThaiName));
    const FixtureVisit there = second->AddVisit(here.hn, here.kind, here.number, here.date);
    // The two databases number their rows independently, so the ids may differ. Copying key1 and
    // key2 gives the visit the same keys on both servers.
    second->Exec(QStringLiteral("UPDATE visits SET key1 = ?, key2 = ? WHERE id = ?"), {here.key1, here.key2, there.id});
    second->AddDocument(there.id, 1, QStringLiteral("Remote page"), PngPage(), QStringLiteral("png"), 1, 3, 1);
    // The first site is pointed at the new host after the visit and its page are in place. second_
    // is assigned last, so if a step above throws, the second server is destroyed and the old host
    // stays.
    Exec(QStringLiteral("UPDATE visits SET server_host = ? WHERE id = ?"), {second->Host(), here.id});
    second_ = std::move(second);
    return second_.get();
}

void ServerFixture::BuildSite()
{
    const QString thaiHN = QString::fromLatin1(kThaiHN);
    const QString latinHN = QString::fromLatin1(kLatinHN);
    // Patients go in before visits, because AddVisit would otherwise create them without names.
    AddPatient(thaiHN, QString::fromUtf8(kThaiName));
    AddPatient(latinHN, QString::fromUtf8(kLatinName));
    AddPatient(QString::fromLatin1(kNoVisitHN), QString::fromUtf8(kNoVisitName));

    const FixtureVisit vn1 = AddVisit(thaiHN, 1, QString::fromLatin1(kThaiVN1), DaysAgo(10, 9, 30));
    // The last three numbers are level, type and source. The levels on this visit run 1, 2, 3, 1,
    // 2, which spans the account clearances of 1 and 3.
    AddDocument(vn1.id, 1, QStringLiteral("Admission form"), PngPage(), QStringLiteral("png"), 1, 1, 1);
    AddDocument(vn1.id, 1, QStringLiteral("Scanned page"), BilevelTiff(), QStringLiteral("tif"), 2, 3, 2);
    AddDocument(vn1.id, 1, QStringLiteral("X-ray report"), GreyTiff(), QStringLiteral("tif"), 3, 5, 3);
    AddDocument(vn1.id, 2, QStringLiteral("Nurse notes"), TextObject(), QStringLiteral("txt"), 1, 7, 1);
    AddDocument(vn1.id, 2, QStringLiteral("Lab result"), PdfObject(), QStringLiteral("pdf"), 2, 8, 4);

    const FixtureVisit vn2 = AddVisit(thaiHN, 1, QString::fromLatin1(kThaiVN2), DaysAgo(370, 14, 5));
    AddDocument(vn2.id, 1, QStringLiteral("Follow-up"), BilevelTiff(), QStringLiteral("tif"), 1, 3, 1);

    // The final false marks the visit off-line, which sends its document to the archive folder.
    const FixtureVisit vn3 = AddVisit(thaiHN, 1, QString::fromLatin1(kThaiVN3), DaysAgo(3 * 365, 8, 0), false);
    AddDocument(vn3.id, 1, QStringLiteral("Old page"), BilevelTiff(), QStringLiteral("tif"), 1, 3, 1);

    const FixtureVisit an1 = AddVisit(thaiHN, 2, QString::fromLatin1(kThaiAN1), DaysAgo(2 * 365, 22, 15));
    AddDocument(an1.id, 1, QStringLiteral("Discharge summary"), BilevelTiff(), QStringLiteral("tif"), 1, 2, 1);
    AddDocument(an1.id, 1, QStringLiteral("Consent"), PngPage(), QStringLiteral("png"), 1, 4, 1);

    AddVisit(thaiHN, 1, QString::fromLatin1(kThaiVNRemote), DaysAgo(20, 10, 0), true, QStringLiteral("127.0.0.1:1"));

    const FixtureVisit lvn = AddVisit(latinHN, 1, QString::fromLatin1(kLatinVN1), DaysAgo(5, 11, 45));
    AddDocument(lvn.id, 1, QStringLiteral("Referral"), PngPage(), QStringLiteral("png"), 1, 3, 1);
    AddDocument(lvn.id, 2, QStringLiteral("Letter"), TextObject(), QStringLiteral("txt"), 1, 7, 1);
    AddVisit(latinHN, 2, QString::fromLatin1(kLatinAN1), DaysAgo(400, 7, 20));
}

QByteArray ServerFixture::PngPage()
{
    QImage image(200, 280, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 240));
    for (int y = 20; y < 260; y += 20)
        for (int x = 20; x < 180; ++x)
            image.setPixelColor(x, y, QColor(20, 40, 160));
    // Drawn after the blue rules, so the red block covers the part of the rule at y = 40 from x =
    // 30 to 89.
    for (int y = 30; y < 60; ++y)
        for (int x = 30; x < 90; ++x)
            image.setPixelColor(x, y, QColor(200, 30, 30));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // The format must be named, as a buffer has no file name to take it from.
    image.save(&buffer, "PNG");
    return out;
}

QByteArray ServerFixture::BilevelTiff()
{
    QImage image(248, 351, QImage::Format_Mono);
    image.fill(0);
    // Index 0 becomes white and index 1 black, so the fill above is blank paper and setPixel with
    // 1 draws ink.
    image.setColor(0, qRgb(255, 255, 255));
    image.setColor(1, qRgb(0, 0, 0));
    for (int y = 30; y < 330; y += 24)
        for (int x = 20; x < 228; ++x)
            image.setPixel(x, y, 1);
    // Columns 20 and 227 are the first and last of the rules above, so these lines close them into
    // a ruled frame.
    for (int y = 30; y < 330; ++y) {
        image.setPixel(20, y, 1);
        image.setPixel(227, y, 1);
    }
    return EncodeTiff(image, 30);
}

QByteArray ServerFixture::GreyTiff()
{
    QImage image(160, 200, QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.scanLine(y)[x] = uchar((x + y) % 256);
    return EncodeTiff(image, 72);
}

QByteArray ServerFixture::PdfObject()
{
    // A minimal valid one-page PDF with its cross-reference table.
    QByteArray body = "%PDF-1.4\n";
    QVector<int> offsets;
    // Position decides the object number: the first entry is object 1. References such as "2 0 R"
    // depend on this order, so inserting an entry means renumbering them.
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
        ">> >>",
        "<< /Length 44 >>\nstream\nBT /F1 24 Tf 72 720 Td (Lab result) Tj ET\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    for (int i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, as the table must point at its first
        // byte. Object 1 starts at 9, the length of the header line, and is later written as
        // 0000000009.
        offsets << int(body.size());
        body += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const int xref = int(body.size());
    // The count is one more than the objects because entry 0 is the head of the free list: five
    // objects give 6. Each entry must be exactly 20 bytes, which is why there is a space before
    // the newline.
    body += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int off : offsets)
        body += QByteArray::number(off).rightJustified(10, '0') + " 00000 n \n";
    body += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            QByteArray::number(xref) + "\n%%EOF\n";
    return body;
}

QByteArray ServerFixture::TextObject()
{
    // The Thai line makes the text longer in bytes than in characters, as each Thai letter takes
    // three bytes in UTF-8.
    return QStringLiteral("Nurse notes\nผู้ป่วยอาการดีขึ้น\nBlood pressure 120/80\n").toUtf8();
}

} // namespace dv::test
