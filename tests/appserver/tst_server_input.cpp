// Hostile texts from a peer that is not our client: every text field of every
// request, over real gRPC, on SQLite and PostgreSQL; the site's numbering for
// new visits; the one comment rule; the audit printed without forged lines.

#include "tests/appserver/DocserverProcess.h"
#include "tests/appserver/ServerClient.h"

#include "appserver/AuditFormat.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>

using namespace dv::test;
namespace pb = google::protobuf;

namespace {

// The bad texts: a forged audit line, NULs, and identifiers with control
// characters, as an attacking peer sent them.
struct BadText {
    const char* tag;
    // A std::string and not a char pointer, because some texts hold a NUL and must keep what
    // follows it.
    std::string text;
};
// The data rows store positions in this list, and the test reads the text back by position. The
// list is built once per run, so both see the same order.
const std::vector<BadText>& BadTexts()
{
    // Texts with a NUL give their length outright, 7 and 8 bytes, as the constructor would
    // otherwise stop at the NUL. The last one is U+0085, a control character beyond ASCII, written
    // as its two UTF-8 bytes.
    static const std::vector<BadText> texts = {
        {"forged audit line", "x\n2099-01-01T00:00:00\tdoctor\tipv4:1.2.3.4\tdelete\t4700001\t\tforged"},
        {"nul in a name", std::string("doc\0tor", 7)},
        {"nul in an hn", std::string("48\0"
                                     "99001",
                                     8)},
        {"newline in an hn", "4899\n9002"},
        {"tab in an hn", "4899\t9003"},
        {"newline in a vn", "99\n0005"},
        {"carriage return", "a\rb"},
        {"escape sequence", "\x1b[2J"},
        {"delete", "ab\x7f"},
        {"c1 next line", "ab\xc2\x85"},
    };
    return texts;
}

// Every text field of a message type, as dotted paths.
void TextPaths(const pb::Descriptor* d, const std::string& prefix, std::vector<std::string>& out)
{
    // Walks the message type and not a filled message, so fields of nested messages are found even
    // when unset: an HN two levels down becomes "header.visit.hn". Fields of type bytes are left
    // out. A type that contained itself would never end here, so request types must not.
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (f->type() == pb::FieldDescriptor::TYPE_STRING)
            out.push_back(prefix + std::string(f->name()));
        else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE)
            TextPaths(f->message_type(), prefix + std::string(f->name()) + '.', out);
    }
}

// Follows a path made by TextPaths, one name per call. MutableMessage creates the nested message
// when it is unset, so "header.visit.hn" makes the header, then the visit, then sets the HN. The
// path must belong to this message's type, because the field found is used without a check.
void SetPath(pb::Message& m, const std::string& path, const std::string& value)
{
    const size_t dot = path.find('.');
    const pb::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(path.substr(0, dot));
    if (dot == std::string::npos)
        m.GetReflection()->SetString(&m, f, value);
    else
        SetPath(*m.GetReflection()->MutableMessage(&m, f), path.substr(dot + 1), value);
}

// One request message to one method, whatever its streaming: the server
// refuses before it answers a message.
grpc::Status CallRaw(const ServerFixture& fx, const ServerClient& client, const std::string& method,
                     const pb::Message& request)
{
    // A generic stub sends ready-made bytes to a method given by name, so one function serves all
    // request types without their generated calls. The method is the full path,
    // "/package.Service/Method".
    auto channel = grpc::CreateChannel(S(fx.Host()), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    // Prepared by the given client, so the call is made as that client's session and is refused
    // for its text and not for want of a log-on.
    client.Prepare(ctx);
    std::string bytes;
    request.SerializeToString(&bytes);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buffer(&slice, 1);
    grpc::CompletionQueue cq;
    auto call = stub.PrepareUnaryCall(&ctx, method, buffer, &cq);
    call->StartCall();
    grpc::ByteBuffer reply;
    grpc::Status status;
    // The tag's value is of no interest: this is the one operation on the queue, so the next event
    // is its end. The buffers and the status must live until Next returns, since gRPC fills them
    // in the meantime.
    call->Finish(&reply, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    return status;
}

// Counts the files directly in the directory and does not look into subdirectories.
int FileCount(const QString& dir)
{
    return int(QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot).size());
}

bool HasControl(const QString& s)
{
    // The category covers tab, line breaks, DEL and the C1 range as well. Callers first remove the
    // separators their format uses, or each proper line would count as bad.
    for (const QChar c : s)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

} // namespace

class TestServerInput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void badTextsAreRefusedInEveryField_data()
    {
        QTest::addColumn<int>("backend");
        QTest::addColumn<int>("text");
        // Ten texts on two backends make twenty rows, and each row runs through the whole service.
        // The row holds the text's position and not the text itself, as some texts have a NUL
        // inside.
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)})
            for (int t = 0; t < int(BadTexts().size()); ++t)
                QTest::addRow("%s %s", b == int(Backend::SQLite) ? "sqlite" : "postgresql", BadTexts()[t].tag)
                    << b << t;
    }
    // Finds the methods and their text fields from the service's own description, so a new method
    // or field is tested without a change here. Each call puts the bad text into one field and
    // leaves the others unset, and the refusal must name that field.
    void badTextsAreRefusedInEveryField()
    {
        QFETCH(int, text);
        DV_BACKEND_FIXTURE(fx);
        const std::string bad = BadTexts()[text].text;
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        // Taken after the log-on, so mid(audited) below holds just the rows of the calls made by
        // this test. The other three counts are the state that must be unchanged afterwards.
        const int audited = fx.AuditRows().size();
        const int files = FileCount(fx.Db().contentStore);
        const int patients = fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM patients")).toInt();
        const int visits = fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM visits")).toInt();

        // Null when the name is not among the descriptors linked into the program; the check that
        // follows stops the test before it is used.
        const pb::ServiceDescriptor* service =
            pb::DescriptorPool::generated_pool()->FindServiceByName("docviewer.v1.DocumentService");
        QVERIFY(service);
        int calls = 0, unaudited = 0;
        for (int m = 0; m < service->method_count(); ++m) {
            const pb::MethodDescriptor* method = service->method(m);
            std::vector<std::string> paths;
            TextPaths(method->input_type(), {}, paths);
            for (const std::string& path : paths) {
                const QString where = QStringLiteral("%1 %2").arg(Q(std::string(method->name())), Q(path));
                grpc::Status s;
                // CallRaw sends a single message, so it cannot reach a field that comes last in a
                // stream. These go through a real upload with a valid header and a short body.
                if (path.rfind("trailer.", 0) == 0) {
                    // The trailer comes after a good header and the data.
                    v1::UploadReply reply;
                    s = clerk.Upload(HeaderFor(fx.Visit(kThaiVN1), QStringLiteral("Page")), "abc", &reply, 64 * 1024,
                                     bad);
                } else {
                    std::unique_ptr<pb::Message> request(
                        pb::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
                    // Other required values are missing too, such as the HN or the visit. The
                    // refusal must still be about the text, so texts have to be checked before
                    // anything else is.
                    SetPath(*request, path, bad);
                    s = CallRaw(fx, clerk, "/docviewer.v1.DocumentService/" + std::string(method->name()), *request);
                }
                ++calls;
                if (method->name() == "Activate")
                    ++unaudited; // answers from the configuration alone, and writes no row
                QVERIFY2(s.error_code() == grpc::StatusCode::INVALID_ARGUMENT,
                         qPrintable(where + QStringLiteral(": ") + QString::number(s.error_code()) + QLatin1Char(' ') +
                                    Q(s.error_message())));
                // The message names the field (an upload's fields under its header).
                const QString field = Q(path.rfind("header.", 0) == 0 ? path.substr(7) : path);
                QVERIFY2(Q(s.error_message()).startsWith(field + QLatin1Char(':')),
                         qPrintable(where + QStringLiteral(": ") + Q(s.error_message())));
            }
        }
        // Guards the loop itself: with no methods or fields found, the checks above would pass
        // without having run.
        QVERIFY(calls > 40);

        // Nothing half-written: no file, patient or visit; the session still works.
        QCOMPARE(FileCount(fx.Db().contentStore), files);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM patients")).toInt(), patients);
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM visits")).toInt(), visits);
        v1::SearchPatientReply search;
        // The bad texts also went to the log-off call. It was refused like the others, so the
        // clerk's session must still be open here.
        QVERIFY(clerk.Search(kThaiHN, QDate::currentDate().addYears(-5), QDate::currentDate(), &search).ok());
        QCOMPARE(search.visits_size(), 5);

        // Every refusal has its row, and no row prints as more than one line
        // or with a raw control character, in any format.
        const QStringList rows = fx.AuditRows().mid(audited);
        // One row per refused call, neither lost nor doubled. Activate is taken off because its
        // refusals write none.
        QCOMPARE(rows.filter(QStringLiteral("-refused|")).size(), calls - unaudited);
        // Each names the caller, but a log-on's or log-off's (no session is
        // read for those).
        for (const QString& r : rows.filter(QStringLiteral("-refused|")))
            QVERIFY2(r.section(QLatin1Char('|'), 1, 1) == QLatin1String(kClerkUser) ||
                         r.startsWith(QLatin1String("logon-refused|")) ||
                         r.startsWith(QLatin1String("logoff-refused|")),
                     qPrintable(r));
        QSqlDatabase c = dv::appserver::ThreadConnection(fx.Db());
        // Empty filters read the whole audit, including the rows from before this test.
        for (const dv::appserver::AuditRecord& r : dv::appserver::ReadAudit(c, {}, {}, {}, {})) {
            QVERIFY(!r.detail.contains(QChar(0)));
            const QString line = dv::appserver::AuditLine(r, dv::appserver::AuditFormat::Text);
            // Tabs are taken out first because they part the fields of a text line. Line breaks
            // are not, so a raw one inside a row fails here.
            QVERIFY2(!HasControl(QString(line).remove(QLatin1Char('\t'))), qPrintable(line));
            const QString json = dv::appserver::AuditLine(r, dv::appserver::AuditFormat::Json);
            QVERIFY(!json.contains(QLatin1Char('\n')));
            // Escaping must lose nothing: the JSON line, parsed again, gives back the same detail
            // that was stored.
            QCOMPARE(QJsonDocument::fromJson(json.toUtf8()).object().value(QStringLiteral("detail")).toString(),
                     r.detail);
        }
    }

    // A new visit's HN and number follow the site's numbering; the refusal
    // names the field and the pattern.
    void newVisitsFollowTheSiteNumbering_data()
    {
        // An empty refusedField means the visit is accepted. Each refused row has one bad value
        // beside a good one, so the field named in the answer can only be that one.
        QTest::addColumn<int>("backend");
        QTest::addColumn<QString>("hn");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("refusedField");
        for (int b : {int(Backend::SQLite), int(Backend::PostgreSQL)}) {
            const char* t = b == int(Backend::SQLite) ? "sqlite" : "postgresql";
            QTest::addRow("%s digits", t) << b << "4899001"
                                          << "6712001"
                                          << "";
            QTest::addRow("%s letter prefixes", t) << b << "HN4899002"
                                                   << "VN6712002"
                                                   << "";
            QTest::addRow("%s space inside", t) << b << "4899 003"
                                                << "VN6712003"
                                                << "visit.hn";
            // Thai digits are digits in Unicode but not in the site's pattern, which wants 0 to 9.
            // A check that accepted digits of any script would let this row through.
            QTest::addRow("%s thai digits", t) << b << "๔๘๙๙๐๐๔"
                                               << "VN6712004"
                                               << "visit.hn";
            QTest::addRow("%s quote", t) << b << "4899' OR '1'='1"
                                         << "VN6712005"
                                         << "visit.hn";
            QTest::addRow("%s slash in number", t) << b << "4899006"
                                                   << "67/12006"
                                                   << "visit.number";
            // Letters may stand before the digits, as in "VN6712002" above, but not after them.
            QTest::addRow("%s letters after digits", t) << b << "4899007"
                                                        << "6712007A"
                                                        << "visit.number";
        }
    }
    void newVisitsFollowTheSiteNumbering()
    {
        QFETCH(QString, hn);
        QFETCH(QString, number);
        QFETCH(QString, refusedField);
        DV_BACKEND_FIXTURE(fx);
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        // Filled in by hand and not taken from the fixture, because the numbering is applied when
        // an upload brings a visit the server does not have yet.
        FixtureVisit v;
        v.hn = hn;
        v.number = number;
        v.kind = 1;
        v.date = QDateTime(QDate(2026, 12, 1), QTime(9, 0));
        v1::UploadHeader header = HeaderFor(v, QStringLiteral("Page"));
        header.set_patient_name("New Patient");
        v1::UploadReply reply;
        const grpc::Status s = clerk.Upload(header, "abc", &reply);
        if (refusedField.isEmpty()) {
            // Accepted rows end here; what follows holds for refusals only.
            QVERIFY2(s.ok() && reply.ok(), reply.message().c_str());
            return;
        }
        QCOMPARE(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        QVERIFY2(Q(s.error_message()).startsWith(refusedField + QLatin1Char(':')), s.error_message().c_str());
        QVERIFY2(Q(s.error_message()).contains(QStringLiteral("[0-9]")), s.error_message().c_str());
        // The HN is bound as a value since one row has quotes in it. In the rows where only the
        // number is bad the HN is fine, and still no patient may be left behind.
        QCOMPARE(fx.Scalar(QStringLiteral("SELECT COUNT(*) FROM patients WHERE hn = ?"), {hn}).toInt(), 0);
    }

    // An upload and a change of keys keep comments to the same length.
    void oneCommentLimit_data() { DV_BACKEND_ROWS(); }
    void oneCommentLimit()
    {
        DV_BACKEND_FIXTURE(fx);
        ServerClient clerk(fx);
        QVERIFY(clerk.LogOnOk(kClerkUser, kClerkPassword));
        const FixtureVisit visit = fx.Visit(kThaiVN1);
        // True only when the call and the answer both succeed. The document is found by its
        // present comment, so that text must be the one stored at the time.
        auto change = [&](const QString& present, const QString& comment) {
            grpc::ClientContext ctx;
            clerk.Prepare(ctx);
            v1::UpdateDocumentKeysRequest req;
            *req.mutable_visit() = Ref(visit);
            req.set_doc_class(1);
            req.set_present_comment(S(present));
            req.set_new_comment(S(comment));
            req.set_level(1);
            req.set_type(3);
            req.set_source(1);
            v1::UpdateDocumentKeysReply reply;
            return clerk.Stub().UpdateDocumentKeys(&ctx, req, &reply).ok() && reply.ok();
        };
        // Thai text: 255 characters of three UTF-8 bytes each.
        const QString longest(255, QChar(0x0E01));
        const QString tooLong = longest + QLatin1Char('x');
        v1::UploadReply reply;
        QVERIFY(clerk.Upload(HeaderFor(visit, tooLong), "abc", &reply).ok());
        QVERIFY(!reply.ok());
        QVERIFY2(Q(reply.message()).contains(QStringLiteral("255")), reply.message().c_str());
        // Must come before the changes, which look for a document with this comment. The refused
        // change in between leaves it in place for the last one.
        QVERIFY(clerk.Upload(HeaderFor(visit, longest), "abc", &reply).ok() && reply.ok());
        QVERIFY(!change(longest, tooLong));
        // 254 characters and a "y" make 255 again, so a change to a comment of full length is
        // accepted.
        QVERIFY(change(longest, longest.left(254) + QLatin1Char('y')));
    }

    // The audit command prints a forged user name as one escaped line, and
    // as CSV and JSON lines that give the text back exactly.
    void auditPrintsForgedNamesEscaped()
    {
        ServerFixture fx;
        QVERIFY2(fx.Ok(), qPrintable(fx.Error()));
        // Has what each output format must deal with: line breaks and tabs for text, quotes and a
        // comma for CSV, and a carriage return at the very end.
        const QString forged = QStringLiteral("x\n2099-01-01T00:00:00\tdoctor\tpeer\tdelete\t4700001\t\t\"a, b\"\r");
        ServerClient peer(fx);
        v1::LogOnReply reply;
        QCOMPARE(peer.LogOn(forged, QStringLiteral("pw"), &reply).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        QVERIFY(!peer.LogOnOk("x\x1b[31mred", "pw")); // refused too

        // The connection is used as a file path here, and its directory is what the command takes
        // as its data directory. This holds for a database kept in a file, so the test has no
        // PostgreSQL row.
        const QString data = QFileInfo(fx.Db().connection).absolutePath();
        // Counted after both refused log-ons. The command must add no rows of its own, as the JSON
        // run is compared with the same number.
        const int rows = fx.AuditRows().size();
        const CommandResult text = RunDocserver({"audit", "--data", data});
        QCOMPARE(text.exitCode, 0);
        const QStringList lines = text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), rows);
        QVERIFY(!HasControl(QString(text.out).remove(QLatin1Char('\n')).remove(QLatin1Char('\t'))));
        // Six tabs part seven fields. A tab from the forged name that was not escaped would raise
        // the count.
        for (const QString& line : lines)
            QCOMPARE(line.count(QLatin1Char('\t')), 6);
        QVERIFY2(text.out.contains(QStringLiteral("user_name=x\\n2099-01-01T00:00:00\\tdoctor")), qPrintable(text.out));

        const CommandResult json = RunDocserver({"audit", "--data", data, "--format", "json"});
        QCOMPARE(json.exitCode, 0);
        const QStringList objects = json.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(objects.size(), rows);
        bool found = false;
        for (const QString& o : objects) {
            const QJsonObject row = QJsonDocument::fromJson(o.toUtf8()).object();
            QVERIFY(!row.isEmpty());
            // The detail has more in it than the name, so the forged text is looked for inside it,
            // with its line breaks and tabs restored by the parser.
            found = found || row.value(QStringLiteral("detail")).toString().contains(forged);
        }
        QVERIFY(found);

        const CommandResult csv = RunDocserver({"audit", "--data", data, "--format", "csv"});
        QCOMPARE(csv.exitCode, 0);
        QVERIFY(csv.out.startsWith(QStringLiteral("at,account,peer,action,hn,visit_id,detail\n")));
        // CSV keeps line breaks and tabs as they are inside a quoted field and doubles the quotes.
        // Detail is the last column and ends with the forged text, so the closing quote follows at
        // once. Lines are not counted, since one row can span several.
        QString quoted = forged;
        quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        QVERIFY2(csv.out.contains(quoted + QLatin1Char('"')), qPrintable(csv.out));

        // A format that is not known ends the command with code 2 and not with the default output.
        QCOMPARE(RunDocserver({"audit", "--data", data, "--format", "xml"}).exitCode, 2);
    }

    // Tests the formatting function alone, without a server. The expected columns hold just the
    // detail field; the test adds the fixed fields before it.
    void auditFormats_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("csv");
        QTest::addColumn<QString>("json");
        QTest::newRow("plain") << "abc"
                               << "abc"
                               << "abc"
                               << "\"abc\"";
        QTest::newRow("line breaks and tab") << "a\nb\r\tc"
                                             << "a\\nb\\r\\tc"
                                             << "\"a\nb\r\tc\""
                                             << "\"a\\nb\\r\\tc\"";
        // The value is three characters, "a", a backslash and "n". The text format doubles the
        // backslash, so it cannot be confused with an escaped line break, which prints as a single
        // backslash and "n".
        QTest::newRow("backslash") << "a\\n"
                                   << "a\\\\n"
                                   << "a\\n"
                                   << "\"a\\\\n\"";
        // The text format leaves both as they are, since tabs part its fields. CSV has to quote
        // the field because of the comma and double the inner quotes.
        QTest::newRow("comma and quotes") << "a, \"b\""
                                          << "a, \"b\""
                                          << "\"a, \"\"b\"\"\""
                                          << "\"a, \\\"b\\\"\"";
        // The text format escapes both control characters. CSV passes them through unquoted, and
        // JSON escapes the first but leaves U+0085 as it is, so of the three only text is fit for
        // a terminal.
        QTest::newRow("escape and c1") << QStringLiteral("\x1b[2J\u0085") << "\\x1b[2J\\x85"
                                       << QStringLiteral("\x1b[2J\u0085") << QStringLiteral("\"\\u001b[2J\u0085\"");
        QTest::newRow("thai") << "ผู้ป่วย"
                              << "ผู้ป่วย"
                              << "ผู้ป่วย"
                              << "\"ผู้ป่วย\"";
    }
    void auditFormats()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(QString, csv);
        QFETCH(QString, json);
        using namespace dv::appserver;
        AuditRecord r{QStringLiteral("2026-12-24T10:00:00"),
                      QStringLiteral("clerk"),
                      QStringLiteral("local"),
                      QStringLiteral("search"),
                      QStringLiteral("4700001"),
                      7,
                      value};
        // An exact comparison of the whole line, so the order of fields and the separators are
        // fixed here as well as the escaping.
        QCOMPARE(AuditLine(r, AuditFormat::Text),
                 QStringLiteral("2026-12-24T10:00:00\tclerk\tlocal\tsearch\t4700001\t7\t") + text);
        QCOMPARE(AuditLine(r, AuditFormat::Csv),
                 QStringLiteral("2026-12-24T10:00:00,clerk,local,search,4700001,7,") + csv);
        // Looks for the one member and not the whole line, so the order of the JSON members is
        // left open. The form is compact, with no space after the colon.
        QVERIFY2(AuditLine(r, AuditFormat::Json).contains(QStringLiteral("\"detail\":") + json),
                 qPrintable(AuditLine(r, AuditFormat::Json)));
    }
};

QTEST_GUILESS_MAIN(TestServerInput)
#include "tst_server_input.moc"
