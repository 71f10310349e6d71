// Find in Record in the real main window against a real server whose pages
// carry known recognised words: the dialog lists the hits, choosing one
// opens the right visit, document and page (also a later page of a
// many-page file) and outlines the words where
// they stand on screen at any zoom and turn, the hit keys step through the
// hits, and the messages of bad text, no hits and a failed server. An
// older server (one without the call) shows no Find and no error.
#include "../search/SearchTestUtil.h"

#include "app/LogOn.h"
#include "appserver/Sql.h"
#include "appserver/TextIndex.h"
#include "documents/DocumentList.h"
#include "documents/FindInRecord.h"
#include "documents/OpenDocument.h"
#include "documents/frmFindInRecord.h"
#include "imaging/TiffWriter.h"
#include "search/Search.h"
#include "search/SearchState.h"
#include "search/ThaiDates.h"
#include "viewer/frmMain.h"

#include <QBuffer>
#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QTreeWidget>
#include <QtTest>
#include <docviewer/v1/docviewer.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <memory>

using namespace dv;
using namespace dv::test;
namespace app = dv::appserver;
namespace pb = docviewer::v1;

namespace {

// The words of the lab page and where their ink is: the hit's outline must
// sit round this ink on screen.
const QRect kHbA1cBox(420, 300, 120, 36);
const QRect kValueBox(560, 300, 60, 36);
const QRect kSecondBox(100, 520, 120, 36);
const QSize kPageSize(800, 640);

// A white page with a black block where each word is.
QByteArray LabPage(const QVector<QRect>& words)
{
    QImage page(kPageSize, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter p(&page);
    for (const QRect& w : words)
        p.fillRect(w, Qt::black);
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    page.save(&buffer, "PNG");
    return png;
}

// Types `text` into `w` key by key; a character beyond ASCII arrives as
// the text of a key the keyboard layout gives it, as a Thai keyboard does.
void TypeInto(QWidget* w, const QString& text)
{
    for (const QChar ch : text) {
        if (ch.unicode() < 0x80) {
            QTest::keyClick(w, char(ch.unicode()));
            continue;
        }
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &release);
    }
}

// Where a key goes: the widget with the focus, else the main window.
QWidget* KeyTarget(QWidget* window)
{
    return QApplication::focusWidget() ? QApplication::focusWidget() : window;
}

// View commands as a person gives them: keys, 0 for the rotate button.
using ViewCommands = QList<int>;

// Bounding box of the pixels of `image` that `test` accepts.
template <typename F> QRect PixelsWhere(const QImage& image, F test)
{
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (!test(line[x]))
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// An older server: passes the calls a person's work needs to the real
// server, and answers as a server from before Find in Record would, with
// no Find offered, no marks and no FindInRecord call. `claimFind` makes it
// offer Find all the same, without having the call.
class OlderServer final : public pb::DocumentService::Service {
public:
    OlderServer(const QString& target, bool claimFind)
        : stub_(pb::DocumentService::NewStub(
              grpc::CreateChannel(target.toStdString(), grpc::InsecureChannelCredentials()))),
          target_(target.toStdString()), claimFind_(claimFind)
    {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(this);
        server_ = builder.BuildAndStart();
    }
    ~OlderServer() override { server_->Shutdown(); }

    QString Host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

    grpc::Status Activate(grpc::ServerContext* c, const pb::ActivateRequest* q, pb::ActivateReply* r) override
    {
        const grpc::Status s = Pass(c, &pb::DocumentService::Stub::Activate, q, r);
        r->set_find_in_record(claimFind_);
        return s;
    }
    grpc::Status LogOn(grpc::ServerContext* c, const pb::LogOnRequest* q, pb::LogOnReply* r) override
    {
        return Pass(c, &pb::DocumentService::Stub::LogOn, q, r);
    }
    grpc::Status LogOff(grpc::ServerContext* c, const pb::LogOffRequest* q, pb::LogOffReply* r) override
    {
        return Pass(c, &pb::DocumentService::Stub::LogOff, q, r);
    }
    grpc::Status SearchPatient(grpc::ServerContext* c, const pb::SearchPatientRequest* q,
                               pb::SearchPatientReply* r) override
    {
        const grpc::Status s = Pass(c, &pb::DocumentService::Stub::SearchPatient, q, r);
        // Its visits are its own, so they are read from it too.
        for (pb::VisitRow& v : *r->mutable_visits()) {
            v.clear_has_new();
            if (v.server_host() == target_)
                v.set_server_host(Host().toStdString());
        }
        return s;
    }
    grpc::Status ReadVisitDocuments(grpc::ServerContext* c, const pb::ReadVisitDocumentsRequest* q,
                                    pb::ReadVisitDocumentsReply* r) override
    {
        const grpc::Status s = Pass(c, &pb::DocumentService::Stub::ReadVisitDocuments, q, r);
        for (auto* rows : {r->mutable_images(), r->mutable_objects()})
            for (pb::DocumentRow& d : *rows)
                d.clear_is_new();
        return s;
    }
    grpc::Status RecordImageUse(grpc::ServerContext* c, const pb::RecordImageUseRequest* q,
                                pb::RecordImageUseReply* r) override
    {
        return Pass(c, &pb::DocumentService::Stub::RecordImageUse, q, r);
    }
    grpc::Status DownloadDocument(grpc::ServerContext* c, const pb::DownloadDocumentRequest* q,
                                  grpc::ServerWriter<pb::DocumentChunk>* out) override
    {
        grpc::ClientContext ctx;
        Forward(*c, ctx);
        std::unique_ptr<grpc::ClientReader<pb::DocumentChunk>> in = stub_->DownloadDocument(&ctx, *q);
        pb::DocumentChunk chunk;
        while (in->Read(&chunk))
            out->Write(chunk);
        return in->Finish();
    }

private:
    static void Forward(const grpc::ServerContext& from, grpc::ClientContext& to)
    {
        to.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        for (const auto& [key, value] : from.client_metadata()) {
            const std::string k(key.data(), key.size());
            if (k.rfind("docviewer-", 0) == 0)
                to.AddMetadata(k, std::string(value.data(), value.size()));
        }
    }
    template <typename Q, typename R>
    grpc::Status Pass(grpc::ServerContext* c,
                      grpc::Status (pb::DocumentService::Stub::*call)(grpc::ClientContext*, const Q&, R*), const Q* q,
                      R* r)
    {
        grpc::ClientContext ctx;
        Forward(*c, ctx);
        return (stub_.get()->*call)(&ctx, *q, r);
    }

    std::unique_ptr<pb::DocumentService::Stub> stub_;
    std::string target_;
    bool claimFind_;
    int port_ = 0;
    std::unique_ptr<grpc::Server> server_;
};

} // namespace

Q_DECLARE_METATYPE(ViewCommands)

class tst_FindInRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void dialogListsHits();
    void choosingHitOutlinesIt_data();
    void choosingHitOutlinesIt();
    void hitKeysStepThroughHits();
    void hitOnLaterPageShowsThatPage_data();
    void hitOnLaterPageShowsThatPage();
    void badTextNoHitsAndFailure_data();
    void badTextNoHitsAndFailure();
    void olderServerShowsNoFind_data();
    void olderServerShowsNoFind();

private:
    bool ConnectAndSearch(const QString& host, int yearsBack);
    void StoreWords(int documentId, const QVector<app::RecognisedWord>& words);
    // Ctrl+F, then `act` on the dialog as a person would; false when no
    // dialog came up.
    bool WithFindDialog(const std::function<void(frmFindInRecord*)>& act);
    // Types `text` and presses Enter in the dialog.
    static void Find(frmFindInRecord* d, const QString& text);
    static void ChooseRow(frmFindInRecord* d, int row);
    void PressInView(int key);
    // The outline on screen stands round the ink of `box` of the page.
    void CheckOutlineRound(const QRect& box);

    std::unique_ptr<ServerFixture> fx_;
    std::unique_ptr<frmMain> w_;
    std::unique_ptr<ScriptedBoxes> boxes_;
    FixtureDocument lab_;    // in the admission, two years ago: HbA1c 7.2
    FixtureDocument recent_; // in the newest visit: HbA1c
};

void tst_FindInRecord::init()
{
    ClearSettings();
    // Actual size is one page pixel to one screen pixel, so the rotate
    // button (which ends at actual size) keeps the words large.
    SaveSetting(kSecUserScreen, QStringLiteral("Image DPI"), QStringLiteral("72"));
    SaveSetting(kSecUserScreen, QStringLiteral("Screen DPI"), QStringLiteral("72"));
    ClearSession();
    ClearSearchState();
    Documents = DocumentList{};
    CurrentDoc = CurrentDocument{};
    LastFind = FindState{};
    Session.TempFolder = QDir::tempPath() + QStringLiteral("/dv-find-") +
                         QString::number(QCoreApplication::applicationPid()) + QLatin1Char('/');
    QDir().mkpath(Session.TempFolder);

    fx_ = std::make_unique<ServerFixture>();
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
    const FixtureVisit an1 = fx_->Visit(QString::fromLatin1(kThaiAN1));
    const FixtureVisit vn1 = fx_->Visit(QString::fromLatin1(kThaiVN1));
    lab_ = fx_->AddDocument(an1.id, 1, QStringLiteral("Lab result"), LabPage({kHbA1cBox, kValueBox}),
                            QStringLiteral("png"), 1, 4, 1);
    recent_ = fx_->AddDocument(vn1.id, 1, QStringLiteral("Clinic note"), LabPage({kSecondBox}), QStringLiteral("png"),
                               1, 12, 1);
    StoreWords(lab_.id, {{QStringLiteral("ผลตรวจ"), QRect(100, 300, 200, 36)},
                         {QStringLiteral("HbA1c"), kHbA1cBox},
                         {QStringLiteral("7.2"), kValueBox},
                         {QStringLiteral("%"), QRect(640, 300, 30, 36)}});
    StoreWords(recent_.id, {{QStringLiteral("Follow"), QRect(100, 470, 150, 36)},
                            {QStringLiteral("HBA1C"), kSecondBox},
                            {QStringLiteral("today"), QRect(240, 520, 100, 36)}});

    boxes_ = std::make_unique<ScriptedBoxes>();
    w_ = std::make_unique<frmMain>();
    w_->resize(1100, 760);
    w_->show();
    QApplication::setActiveWindow(w_.get());
    QVERIFY(QTest::qWaitForWindowActive(w_.get()));
}

void tst_FindInRecord::cleanup()
{
    w_.reset();
    boxes_.reset();
    fx_.reset();
    QDir(Session.TempFolder).removeRecursively();
    ClearSession();
    ClearSearchState();
    Documents = DocumentList{};
    CurrentDoc = CurrentDocument{};
    LastFind = FindState{};
}

void tst_FindInRecord::StoreWords(int documentId, const QVector<app::RecognisedWord>& words)
{
    QSqlDatabase c = app::ThreadConnection(fx_->Db());
    app::StorePageWords(c, documentId, 1, words);
}

bool tst_FindInRecord::ConnectAndSearch(const QString& host, int yearsBack)
{
    if (!ConnectAs(host, kDoctorUser, kDoctorPassword))
        return false;
    ApplyUserRights();
    // The patient as the Search Patient dialog leaves it: a search over the
    // last `yearsBack` years.
    const QString hn = QString::fromLatin1(kThaiHN);
    QDate last = QDate::currentDate();
    QDate first = last.addYears(-yearsBack);
    int32_t kind = 0;
    QString vn, an;
    int16_t limit = 50;
    HasSearched = true;
    LastSearch = SearchParameters{hn, first, last, kind, vn, an, limit};
    RunSearch(hn, first, last, kind, vn, an, limit);
    return Session.CurrentHN == hn;
}

bool tst_FindInRecord::WithFindDialog(const std::function<void(frmFindInRecord*)>& act)
{
    auto found = WhenModal<frmFindInRecord>([act](frmFindInRecord* d) {
        act(d);
        if (d->isVisible())
            d->cmdCancel->click();
    });
    QTest::keyClick(KeyTarget(w_.get()), Qt::Key_F, Qt::ControlModifier);
    // The main window is active again once the dialog is gone, as the
    // window manager makes it (the offscreen platform leaves none active).
    if (!*found)
        return false;
    QApplication::setActiveWindow(w_.get());
    return QTest::qWaitFor([this] { return QApplication::activeWindow() == w_.get(); });
}

void tst_FindInRecord::Find(frmFindInRecord* d, const QString& text)
{
    d->txtFind->clear();
    TypeInto(d->txtFind, text);
    QTest::keyClick(d->txtFind, Qt::Key_Return);
}

void tst_FindInRecord::ChooseRow(frmFindInRecord* d, int row)
{
    QTreeWidgetItem* item = d->lstHits->topLevelItem(row);
    QVERIFY(item);
    const QRect place = d->lstHits->visualItemRect(item);
    QTest::mouseClick(d->lstHits->viewport(), Qt::LeftButton, {}, place.center());
    QTest::mouseDClick(d->lstHits->viewport(), Qt::LeftButton, {}, place.center());
}

void tst_FindInRecord::PressInView(int key)
{
    if (key == 0) {
        QTest::mouseClick(w_->c2Rotate, Qt::LeftButton);
        return;
    }
    const bool keypad = key == Qt::Key_Plus || key == Qt::Key_Minus;
    QTest::keyClick(w_->ImageX, Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);
}

void tst_FindInRecord::CheckOutlineRound(const QRect& box)
{
    ImageX* view = w_->ImageX;
    QTRY_VERIFY(view->ExactPictureReady());
    view->FinishPendingScale();
    const QImage screen = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb outline = ImageX::OutlineColor().rgb();
    const QRect drawn = PixelsWhere(screen, [outline](QRgb c) { return (c & 0xFFFFFF) == (outline & 0xFFFFFF); });
    QVERIFY2(!drawn.isEmpty(), "no outline on screen");
    // The ink inside the outline: near-black pixels (the outline's faint
    // fill keeps them dark).
    const QRect ink = PixelsWhere(screen.copy(drawn), [](QRgb c) {
                          return qRed(c) < 90 && qGreen(c) < 90 && qBlue(c) < 90;
                      }).translated(drawn.topLeft());
    QVERIFY2(!ink.isEmpty(), "no words inside the outline");
    // Where the view says the box is, the ink is, and the outline hugs it.
    const QRect said = view->PageRectOnView(box);
    QVERIFY2(said.adjusted(-2, -2, 2, 2).contains(ink), qPrintable(QStringLiteral("ink %1,%2 %3x%4 outside %5,%6 %7x%8")
                                                                       .arg(ink.x())
                                                                       .arg(ink.y())
                                                                       .arg(ink.width())
                                                                       .arg(ink.height())
                                                                       .arg(said.x())
                                                                       .arg(said.y())
                                                                       .arg(said.width())
                                                                       .arg(said.height())));
    // It is the word's ink, not another's: its size is the box's, turned
    // and zoomed.
    const QSize turned = view->Turns() % 2 == 0 ? box.size() : box.size().transposed();
    const double z = view->ZoomFactor();
    QVERIFY2(std::abs(ink.width() - turned.width() * z) <= 3 && std::abs(ink.height() - turned.height() * z) <= 3,
             qPrintable(QStringLiteral("ink %1x%2 at zoom %3").arg(ink.width()).arg(ink.height()).arg(z)));
    // The outline hugs the ink on every side.
    QVERIFY(ink.adjusted(-6, -6, 6, 6).contains(drawn));
    QVERIFY(drawn.adjusted(2, 2, -2, -2).contains(ink));
}

// The dialog, opened with Ctrl+F for the searched patient, lists every hit
// newest visit first: Thai visit date, caption, page, the snippet with the
// hit marked; it says how many pages still wait for recognition.
void tst_FindInRecord::dialogListsHits()
{
    QVERIFY(ConnectAndSearch(fx_->Host(), 5));
    QStringList dates, documents, pages, snippets, hits;
    QString count, waiting, title, patient;
    QColor markSeen;
    const bool shown = WithFindDialog([&](frmFindInRecord* d) {
        title = d->windowTitle();
        patient = d->lblPatient->text();
        Find(d, QStringLiteral("hba1c"));
        for (int i = 0; i < d->lstHits->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = d->lstHits->topLevelItem(i);
            dates << item->text(frmFindInRecord::kColDate);
            documents << item->text(frmFindInRecord::kColDocument);
            pages << item->text(frmFindInRecord::kColPage);
            snippets << item->text(frmFindInRecord::kColText);
            hits << item->data(frmFindInRecord::kColText, frmFindInRecord::kHitRole).toString();
        }
        count = d->lblCount->text();
        waiting = d->lblWaiting->text();
        // The hit itself is marked in the text column.
        const QTreeWidgetItem* first = d->lstHits->topLevelItem(0);
        if (first) {
            const QImage row = d->lstHits->viewport()->grab().toImage();
            const QRect line = d->lstHits->visualItemRect(first);
            const QRect cell(d->lstHits->header()->sectionViewportPosition(frmFindInRecord::kColText), line.y(),
                             d->lstHits->header()->sectionSize(frmFindInRecord::kColText), line.height());
            const QRgb mark = frmFindInRecord::HitMarkColor().rgb();
            // Near the marker's colour: the selection may tint it.
            const auto nearMark = [mark](QRgb c) {
                return std::abs(qRed(c) - qRed(mark)) < 40 && std::abs(qGreen(c) - qGreen(mark)) < 40 &&
                       std::abs(qBlue(c) - qBlue(mark)) < 40;
            };
            if (PixelsWhere(row.copy(cell), nearMark).width() >= 20)
                markSeen = frmFindInRecord::HitMarkColor();
        }
    });
    QVERIFY(shown);
    QCOMPARE(title, QStringLiteral("Find in Record"));
    QCOMPARE(patient, QString::fromLatin1(kThaiHN) + QStringLiteral("  ") + QString::fromUtf8(kThaiName));
    QCOMPARE(documents, (QStringList{QStringLiteral("Clinic note"), QStringLiteral("Lab result")}));
    QCOMPARE(dates, (QStringList{ThaiShortDate(fx_->Visit(QString::fromLatin1(kThaiVN1)).date),
                                 ThaiShortDate(fx_->Visit(QString::fromLatin1(kThaiAN1)).date)}));
    QCOMPARE(pages, (QStringList{QStringLiteral("1"), QStringLiteral("1")}));
    QCOMPARE(hits, (QStringList{QStringLiteral("HBA1C"), QStringLiteral("HbA1c")}));
    QCOMPARE(snippets, (QStringList{QStringLiteral("Follow HBA1C today"), QStringLiteral("ผลตรวจ HbA1c 7.2 %")}));
    QVERIFY(markSeen.isValid());
    QCOMPARE(count, HitCountText(2, false));
    // The fixture's own pages have not been recognised.
    QSqlDatabase c = app::ThreadConnection(fx_->Db());
    const int left = app::PagesWaiting(c, QString::fromLatin1(kThaiHN), 3);
    QVERIFY(left > 0);
    QCOMPARE(waiting, PagesWaitingText(left));
    QVERIFY(boxes_->shown.isEmpty());

    // Opened again, the dialog shows the same search as it was left.
    QString again;
    int rows = 0;
    QVERIFY(WithFindDialog([&](frmFindInRecord* d) {
        again = d->txtFind->text();
        rows = d->lstHits->topLevelItemCount();
    }));
    QCOMPARE(again, QStringLiteral("hba1c"));
    QCOMPARE(rows, 2);
}

// Choosing the admission's hit (a visit older than the period searched)
// brings that visit into the list, opens it, shows the page and outlines
// both words, which stay outlined where their ink is through zooms and
// turns.
void tst_FindInRecord::choosingHitOutlinesIt_data()
{
    QTest::addColumn<ViewCommands>("commands");
    QTest::newRow("as opened") << ViewCommands{};
    QTest::newRow("zoomed in") << ViewCommands{Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Plus,
                                               Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Plus};
    QTest::newRow("whole page") << ViewCommands{Qt::Key_1};
    QTest::newRow("turned") << ViewCommands{0};
    QTest::newRow("turned twice and zoomed out") << ViewCommands{0, 0, Qt::Key_Minus, Qt::Key_Minus};
    QTest::newRow("turned three times") << ViewCommands{0, 0, 0};
}

void tst_FindInRecord::choosingHitOutlinesIt()
{
    QFETCH(ViewCommands, commands);
    QVERIFY(ConnectAndSearch(fx_->Host(), 1));
    QCOMPARE(Visits.VisitNumbers.indexOf(QString::fromLatin1(kThaiAN1)), -1);

    QVERIFY(WithFindDialog([&](frmFindInRecord* d) {
        Find(d, QStringLiteral("HbA1c 7.2"));
        ChooseRow(d, 0);
    }));
    QTRY_VERIFY(Session.ImageShown);
    QVERIFY2(boxes_->shown.isEmpty(), qPrintable(boxes_->shown.value(0).text));
    QCOMPARE(Session.VisitNumber, QString::fromLatin1(kThaiAN1));
    QVERIFY(w_->lblCurPat->Caption().contains(QString::fromLatin1(kThaiAN1).mid(2)));
    QCOMPARE(StatusText(kPanelDocName), QStringLiteral("Lab result"));
    const int images = w_->ListBar->FindGroup(QStringLiteral("Image"));
    QCOMPARE(w_->ListBar->ItemText(images, w_->ListBar->SelectedItem(images)), QStringLiteral("Lab result"));
    QCOMPARE(w_->ImageX->Outlines(), (QVector<QRect>{kHbA1cBox, kValueBox}));
    QVERIFY(w_->ImageX->hasFocus());

    for (int key : commands)
        PressInView(key);
    CheckOutlineRound(kHbA1cBox.united(kValueBox));
}

// Ctrl+G and Shift+Ctrl+G go to the next and previous hit, each in its own
// visit and document; past either end they beep and stay.
void tst_FindInRecord::hitKeysStepThroughHits()
{
    QVERIFY(ConnectAndSearch(fx_->Host(), 5));
    const int beeps = BeepCount();
    QTest::keyClick(w_.get(), Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(BeepCount(), beeps + 1); // nothing found yet

    QVERIFY(WithFindDialog([](frmFindInRecord* d) {
        Find(d, QStringLiteral("HbA1c"));
        ChooseRow(d, 0);
    }));
    QTRY_VERIFY(Session.ImageShown);
    QCOMPARE(Session.VisitNumber, QString::fromLatin1(kThaiVN1));
    QCOMPARE(StatusText(kPanelDocName), QStringLiteral("Clinic note"));
    QCOMPARE(w_->ImageX->Outlines(), QVector<QRect>{kSecondBox});
    CheckOutlineRound(kSecondBox);

    QTest::keyClick(KeyTarget(w_.get()), Qt::Key_G, Qt::ControlModifier);
    QTRY_COMPARE(Session.VisitNumber, QString::fromLatin1(kThaiAN1));
    QTRY_VERIFY(Session.ImageShown);
    QCOMPARE(StatusText(kPanelDocName), QStringLiteral("Lab result"));
    QCOMPARE(w_->ImageX->Outlines(), QVector<QRect>{kHbA1cBox});
    CheckOutlineRound(kHbA1cBox);

    QTest::keyClick(KeyTarget(w_.get()), Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(BeepCount(), beeps + 2);
    QCOMPARE(StatusText(kPanelDocName), QStringLiteral("Lab result"));

    QTest::keyClick(KeyTarget(w_.get()), Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE(Session.VisitNumber, QString::fromLatin1(kThaiVN1));
    QTRY_VERIFY(Session.ImageShown);
    QCOMPARE(StatusText(kPanelDocName), QStringLiteral("Clinic note"));
    CheckOutlineRound(kSecondBox);

    // The menu offers the same, with the keys shown.
    w_->UpdateFindItems();
    QVERIFY(w_->mnuPatFind->isVisible() && w_->mnuPatFind->isEnabled());
    QVERIFY(w_->mnuPatFindNext->isEnabled() && w_->mnuPatFindPrev->isEnabled());
    QCOMPARE(w_->mnuPatFind->text(), QStringLiteral("&Find in Record..."));
    QCOMPARE(w_->mnuPatFind->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
    QCOMPARE(w_->mnuPatFindNext->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_G));
    QCOMPARE(w_->mnuPatFindPrev->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G));
    w_->mnuPatFindNext->trigger();
    QTRY_COMPARE(StatusText(kPanelDocName), QStringLiteral("Lab result"));
    QVERIFY(boxes_->shown.isEmpty());
}

// A scan of three pages in one TIFF file, "Creatinine" on each page at a
// place of its own: choosing the hit on page 2 shows page 2 (the decoded
// page is that page's pixels) with the word outlined where its ink is
// after zooms and turns; the hit keys move to the other pages of the file
// and back; opening the document again shows its first page.
void tst_FindInRecord::hitOnLaterPageShowsThatPage_data()
{
    QTest::addColumn<bool>("twoColour");
    QTest::addColumn<ViewCommands>("commands");
    QTest::newRow("two-colour, as opened") << true << ViewCommands{};
    QTest::newRow("two-colour, zoomed in and turned") << true << ViewCommands{Qt::Key_Plus, Qt::Key_Plus, 0};
    QTest::newRow("grey, turned three times, whole page") << false << ViewCommands{0, 0, 0, Qt::Key_1};
}

void tst_FindInRecord::hitOnLaterPageShowsThatPage()
{
    QFETCH(bool, twoColour);
    QFETCH(ViewCommands, commands);
    const QVector<QRect> words{QRect(80, 60, 150, 36), QRect(300, 200, 160, 40), QRect(200, 420, 140, 36)};
    QVector<QImage> pages;
    for (const QRect& word : words) {
        QImage page(kPageSize, QImage::Format_Grayscale8);
        page.fill(Qt::white);
        QPainter p(&page);
        p.fillRect(word, Qt::black);
        p.end();
        pages << (twoColour ? page.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither) : page);
    }
    const QByteArray tiff = EncodeTiffPages(pages, 200);
    QVERIFY(!tiff.isEmpty());
    const FixtureDocument scan = fx_->AddDocument(fx_->Visit(QString::fromLatin1(kThaiVN1)).id, 1,
                                                  QStringLiteral("Scanned lab pages"), tiff, QStringLiteral("tif"));
    for (int i = 0; i < words.size(); ++i) {
        QSqlDatabase c = app::ThreadConnection(fx_->Db());
        app::StorePageWords(c, scan.id, i + 1, {{QStringLiteral("Creatinine"), words[i]}});
    }
    QVERIFY(ConnectAndSearch(fx_->Host(), 5));

    const auto pixels = [](const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); };
    const auto showsPage = [&](int n) {
        QTRY_VERIFY(Session.ImageShown);
        QCOMPARE(w_->ShownFilePage, n);
        QVERIFY(pixels(w_->ShownPage) == pixels(pages[n - 1]));
        QCOMPARE(w_->ImageX->Outlines(), QVector<QRect>{words[n - 1]});
        QCOMPARE(w_->lblFilePage->isVisible(), n > 1);
        QCOMPARE(w_->lblFilePage->Caption(), n > 1 ? QStringLiteral("หน้า %1 จาก 3").arg(n) : QString());
        QCOMPARE(StatusText(kPanelDocName), QStringLiteral("Scanned lab pages"));
        QCOMPARE(LastFind.Current, n);
    };

    QStringList listed;
    QVERIFY(WithFindDialog([&](frmFindInRecord* d) {
        Find(d, QStringLiteral("creatinine"));
        for (int i = 0; i < d->lstHits->topLevelItemCount(); ++i)
            listed << d->lstHits->topLevelItem(i)->text(frmFindInRecord::kColPage);
        ChooseRow(d, 1);
    }));
    QCOMPARE(listed, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    showsPage(2);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(w_->ImageX->hasFocus());
    for (int key : commands)
        PressInView(key);
    CheckOutlineRound(words[1]);

    // The next hit is on the next page of the same file, at the zoom in effect.
    const float zoom = w_->ImageX->ZoomFactor();
    QTest::keyClick(KeyTarget(w_.get()), Qt::Key_G, Qt::ControlModifier);
    showsPage(3);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(w_->ImageX->ZoomFactor(), zoom);
    CheckOutlineRound(words[2]);
    for (const int n : {2, 1, 2}) {
        const bool back = n < w_->ShownFilePage;
        QTest::keyClick(KeyTarget(w_.get()), Qt::Key_G,
                        back ? Qt::ControlModifier | Qt::ShiftModifier : Qt::ControlModifier);
        showsPage(n);
        if (QTest::currentTestFailed())
            return;
        CheckOutlineRound(words[n - 1]);
    }

    // Opening the document again, as from the list, shows its first page.
    const int images = w_->ListBar->FindGroup(QStringLiteral("Image"));
    QListWidget* list = w_->ListBar->ItemList(images);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(w_->ListBar->SelectedItem(images) - 1)).center());
    QTRY_COMPARE(w_->ShownFilePage, 1);
    QTRY_VERIFY(Session.ImageShown);
    QCOMPARE(w_->ShownFilePage, 1);
    QVERIFY(pixels(w_->ShownPage) == pixels(pages[0]));
    QVERIFY(w_->ImageX->Outlines().isEmpty());
    QVERIFY(!w_->lblFilePage->isVisible());
    QVERIFY2(boxes_->shown.isEmpty(), qPrintable(boxes_->shown.value(0).text));
}

// What the user is told, in the dialog's own message boxes, and what the
// list shows afterwards.
void tst_FindInRecord::badTextNoHitsAndFailure_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("serverDown");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("style");
    QTest::newRow("one letter") << QStringLiteral(" H ") << false
                                << QStringLiteral("กรุณาพิมพ์ข้อความที่ต้องการค้นหาอย่างน้อย 2 ตัวอักษร") << int(vbExclamation);
    QTest::newRow("too long") << QString(201, QLatin1Char('a')) << false
                              << QStringLiteral("ข้อความที่ต้องการค้นหายาวได้ไม่เกิน 200 ตัวอักษร") << int(vbExclamation);
    QTest::newRow("no hits") << QStringLiteral("ไม่มีคำนี้") << false
                             << QStringLiteral("ไม่พบข้อความ \"ไม่มีคำนี้\" ในเอกสารของผู้ป่วยรายนี้") << int(vbExclamation);
    QTest::newRow("sql and pattern characters")
        << QStringLiteral("%' OR 1=1 --.*") << false
        << QStringLiteral("ไม่พบข้อความ \"%' OR 1=1 --.*\" ในเอกสารของผู้ป่วยรายนี้") << int(vbExclamation);
    QTest::newRow("server gone") << QStringLiteral("HbA1c") << true << QStringLiteral("is not available")
                                 << int(vbExclamation);
}

void tst_FindInRecord::badTextNoHitsAndFailure()
{
    QFETCH(QString, text);
    QFETCH(bool, serverDown);
    QFETCH(QString, message);
    QFETCH(int, style);
    QVERIFY(ConnectAndSearch(fx_->Host(), 5));
    int rows = -1;
    bool stillUp = false;
    QVERIFY(WithFindDialog([&](frmFindInRecord* d) {
        Find(d, QStringLiteral("HbA1c"));
        if (serverDown)
            fx_->Server().Stop();
        Find(d, text);
        rows = d->lstHits->topLevelItemCount();
        stillUp = d->isVisible() && d->txtFind->isEnabled();
    }));
    QCOMPARE(boxes_->shown.size(), 1);
    const ShownMessage shown = boxes_->shown.first();
    QCOMPARE(shown.title, QStringLiteral("Find in Record"));
    QCOMPARE(shown.style & 0x70, style);
    if (serverDown)
        QVERIFY2(shown.text.contains(message), qPrintable(shown.text));
    else
        QVERIFY2(shown.text.startsWith(message), qPrintable(shown.text));
    QVERIFY(stillUp);
    // Refused text leaves the hits of before; a search without hits lists none.
    const bool searched = text.trimmed().size() >= kFindMinChars && text.size() <= kFindMaxChars && !serverDown;
    QCOMPARE(rows, searched ? 0 : 2);
}

// A server from before Find in Record: no Find item (Ctrl+F only beeps),
// no marks in the lists, and never an error box. One that offers Find
// without having the call loses the item at the first try, quietly.
void tst_FindInRecord::olderServerShowsNoFind_data()
{
    QTest::addColumn<bool>("claimFind");
    QTest::newRow("does not offer Find") << false;
    QTest::newRow("offers Find without the call") << true;
}

void tst_FindInRecord::olderServerShowsNoFind()
{
    QFETCH(bool, claimFind);
    OlderServer older(fx_->Host(), claimFind);
    QVERIFY(ConnectAndSearch(older.Host(), 5));
    QVERIFY(Session.VisitCount > 0);
    for (int g = 1; g <= 3; ++g)
        for (int p = 1; p <= w_->List2->ItemCount(g); ++p)
            QVERIFY(!w_->List2->ItemMarked(g, p));

    // The visit opens and its documents show, unmarked.
    QListWidget* visits = w_->List2->ItemList(1);
    QTest::mouseClick(
        visits->viewport(), Qt::LeftButton, {},
        visits->visualItemRect(visits->item(Visits.VisitNumbers.indexOf(QString::fromLatin1(kThaiVN1)))).center());
    QTRY_VERIFY(w_->ListBar->ItemCount(1) > 0);
    for (int p = 1; p <= w_->ListBar->ItemCount(1); ++p)
        QVERIFY(!w_->ListBar->ItemMarked(1, p));

    w_->mnuPatient->popup(w_->mapToGlobal(QPoint(10, 10)));
    QTRY_VERIFY(w_->mnuPatient->isVisible());
    QCOMPARE(w_->mnuPatFind->isVisible(), claimFind);
    QCOMPARE(w_->mnuPatFindNext->isVisible(), claimFind);
    w_->mnuPatient->hide();

    const int beeps = BeepCount();
    if (!claimFind) {
        QTest::keyClick(w_.get(), Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(BeepCount(), beeps + 1);
    } else {
        bool disabled = false;
        QString said;
        QVERIFY(WithFindDialog([&](frmFindInRecord* d) {
            Find(d, QStringLiteral("HbA1c"));
            disabled = !d->txtFind->isEnabled();
            said = d->lblWaiting->text();
        }));
        QVERIFY(disabled);
        QCOMPARE(said, QStringLiteral("This document server cannot find text in the pages."));
        w_->UpdateFindItems();
        QVERIFY(!w_->mnuPatFind->isVisible());
    }
    QTest::keyClick(w_.get(), Qt::Key_G, Qt::ControlModifier);
    QVERIFY(BeepCount() > beeps);
    QVERIFY2(boxes_->shown.isEmpty(), qPrintable(boxes_->shown.value(0).text));
}

QTEST_MAIN(tst_FindInRecord)
#include "tst_findinrecord.moc"
