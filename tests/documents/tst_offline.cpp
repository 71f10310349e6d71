/*
 * Tests the requests for off-line visits: asking for one, remembering it, and keeping or
 * withdrawing it later. AskOfflineRequest and SettleOfflineRequests run against a fixture server,
 * while scripted answers stand in for the user at the message boxes. Results are read from three
 * places: the boxes shown, the shared Offline state and the server's audit rows. The server lasts
 * for the whole run but the session is rebuilt for each test, so audit rows pile up and tests
 * compare them with a count taken beforehand.
 */
#include "../app/MainWindowTestUtil.h"

#include "app/Connection.h"
#include "documents/OfflineRequests.h"
#include "server/RemoteActivation.h"
#include "server/ServerError.h"
#include "tests/support/ServerFixture.h"

#include <QtTest>
#include <memory>

using namespace dv;
using namespace dv::test;

namespace {

const QString kOffTitle = QStringLiteral("Data Off-Line");

// Returns the audit rows of one action in the order the server lists them, which the withdrawal
// test relies on. The '|' after the name keeps an action from matching a longer one that merely
// starts the same way.
QStringList Rows(const ServerFixture& fx, const QString& action)
{
    QStringList rows;
    for (const QString& r : fx.AuditRows())
        if (r.startsWith(action + '|'))
            rows << r;
    return rows;
}

} // namespace

class tst_Offline : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void texts();
    void requestThenAlreadyRequested();
    void cancelRequestsNothing();
    void settleNothingPendingAsksNothing();
    void settleNoWithdrawsInOrder();
    void settleYesKeeps();
    void settleCancelStopsAskingUntilForced();
    void newRequestAfterCancelAsksAgain();
    void failedRequestIsNotRemembered();

private:
    int OfflineVisit(const QString& number);
    // Created in initTestCase, since its options must be set first, and then shared by the tests.
    std::unique_ptr<ServerFixture> fx_;
    int visitA_ = 0;
    int visitB_ = 0;
};

void tst_Offline::initTestCase()
{
    ClearSettings();
    ServerFixture::Options options;
    options.restoreDelaySeconds = 3600; // requests stay open during the test
    fx_ = std::make_unique<ServerFixture>(options);
    // Stops here with the server's own error text, before the pointer is used to look up visits.
    QVERIFY2(fx_->Ok(), qPrintable(fx_->Error()));
    visitA_ = fx_->Visit(kThaiVN3).id;
    QVERIFY(visitA_ > 0);
    visitB_ = fx_->AddVisit(kThaiHN, 1, "VN6301077", QDateTime::currentDateTime().addYears(-4), false).id;
    QVERIFY(visitB_ > 0);
}

// The user name and password go in after ClearSession and before ConnectToServer, and the last
// check makes sure the login itself worked, not just the connection.
void tst_Offline::init()
{
    ClearSettings();
    ClearSession();
    Session.UserName = kDoctorUser;
    Session.Password = kDoctorPassword;
    QString host = fx_->Host();
    QVERIFY(ConnectToServer(host, true, false));
    QVERIFY(Session.Server->IsLoggedOn());
}

void tst_Offline::cleanup()
{
    // Withdraw whatever a test left, so every test starts with none open.
    SetMsgBoxHandler([](const ShownMessage&) { return int(vbNo); });
    // Forced, because a test may leave DontAskAgain set and an unforced call would then ask
    // nothing and leave its requests open. It must also run before ClearSession, while the session
    // still has its server.
    SettleOfflineRequests(true);
    SetMsgBoxHandler(nullptr);
    ClearSession();
}

void tst_Offline::texts()
{
    QCOMPARE(OfflineAlreadyRequestedText(), QString("ข้อมูลได้รับการร้องขอไปแล้ว กรุณารอสักครู่\r\r"
                                                    "ผู้ใช้สามารถกด F12 เพื่อทำการค้นหาซ้ำอีกครั้ง"));
    QCOMPARE(OfflineQuestionText(), QString("ข้อมูลที่ต้องการเรียกดู มิได้ถูกเก็บอยู่ในระบบในขณะนี้ (off-line)\r"
                                            "ต้องการเรียกดูข้อมูลนั้นหรือไม่"));
    // The text uses bare carriage returns as line breaks. Six parts means two lines of question,
    // an empty line and one line for each of the three answers.
    const QStringList lines = OfflineSettleText().split('\r');
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[2], QString());
    QCOMPARE(lines[3], QString("Yes = ต้องการเรียกดูข้อมูล"));
    QCOMPARE(lines[5], QString("Cancel = ต้องการเรียกดูข้อมูล และไม่ถามคำถามนี้อีก"));
}

void tst_Offline::requestThenAlreadyRequested()
{
    ScriptedBoxes boxes;
    // A successful request shows two boxes, the question and then the notice that it was sent, so
    // each one uses up two answers in these scripts.
    boxes.answers = {vbOK, vbOK};
    const int before = Rows(*fx_, "offline-request").size();
    AskOfflineRequest(visitA_);
    QCOMPARE(boxes.shown.size(), 2);
    QCOMPARE(boxes.shown[0].text, OfflineQuestionText());
    // The second button is the default, so pressing Enter without reading cancels rather than
    // sends.
    QCOMPARE(boxes.shown[0].style, vbOKCancel + vbCritical + vbDefaultButton2);
    QCOMPARE(boxes.shown[0].title, kOffTitle);
    QCOMPARE(boxes.shown[1].text, OfflineAlreadyRequestedText());
    QCOMPARE(boxes.shown[1].style, int(vbInformation));
    QCOMPARE(boxes.shown[1].title, kOffTitle);
    // The cast is needed because QCOMPARE wants the same type on both sides.
    QCOMPARE(Offline.PendingCount, int16_t(1));
    QCOMPARE(Offline.PendingRequests, IntArray{visitA_});
    QCOMPARE(Rows(*fx_, "offline-request").size(), before + 1);

    // Again: only the message, nothing sent.
    AskOfflineRequest(visitA_);
    QCOMPARE(boxes.shown.size(), 3);
    QCOMPARE(boxes.shown[2].text, OfflineAlreadyRequestedText());
    QCOMPARE(Offline.PendingCount, int16_t(1));
    QCOMPARE(Rows(*fx_, "offline-request").size(), before + 1);
}

void tst_Offline::cancelRequestsNothing()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbCancel};
    const int before = Rows(*fx_, "offline-request").size();
    AskOfflineRequest(visitA_);
    QCOMPARE(boxes.shown.size(), 1);
    QCOMPARE(Offline.PendingCount, int16_t(0));
    QCOMPARE(Rows(*fx_, "offline-request").size(), before);
}

// With nothing pending, even a forced call stays silent.
void tst_Offline::settleNothingPendingAsksNothing()
{
    ScriptedBoxes boxes;
    SettleOfflineRequests(false);
    SettleOfflineRequests(true);
    QVERIFY(boxes.shown.isEmpty());
}

void tst_Offline::settleNoWithdrawsInOrder()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbOK, vbOK, vbOK, vbOK, vbNo};
    // B is asked for before A, so that withdrawal in request order can be told apart from A before
    // B.
    AskOfflineRequest(visitB_);
    AskOfflineRequest(visitA_);
    QCOMPARE(Offline.PendingRequests, (IntArray{visitB_, visitA_}));
    const int before = Rows(*fx_, "offline-cancel").size();

    SettleOfflineRequests(false);
    // Two requests with two boxes each make 4, and the fifth is a single question covering both.
    QCOMPARE(boxes.shown.size(), 5);
    QCOMPARE(boxes.shown[4].text, OfflineSettleText());
    QCOMPARE(boxes.shown[4].style, vbYesNoCancel + vbQuestion);
    QCOMPARE(boxes.shown[4].title, QString("Document Viewer"));
    // Skips rows left by earlier tests: with 3 of them before, the new ones start at index 3.
    const QStringList cancels = Rows(*fx_, "offline-cancel").mid(before);
    QCOMPARE(cancels.size(), 2);
    QVERIFY2(cancels[0].contains("VN6301077"), qPrintable(cancels[0]));
    QVERIFY2(cancels[1].contains(kThaiVN3), qPrintable(cancels[1]));
    QCOMPARE(Offline.PendingCount, int16_t(0));
    // An emptied list still holds one 0, so PendingCount, not the array's size, tells whether
    // anything is open.
    QCOMPARE(Offline.PendingRequests, IntArray{0});
    QVERIFY(!Offline.DontAskAgain);

    SettleOfflineRequests(false);
    QCOMPARE(boxes.shown.size(), 5);
}

void tst_Offline::settleYesKeeps()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbOK, vbOK, vbYes, vbYes};
    AskOfflineRequest(visitA_);
    const int before = Rows(*fx_, "offline-cancel").size();
    SettleOfflineRequests(false);
    // Yes leaves the request open and the flag clear, which is why the next call asks again.
    QCOMPARE(Offline.PendingCount, int16_t(1));
    QVERIFY(!Offline.DontAskAgain);
    SettleOfflineRequests(false); // asked again
    QCOMPARE(boxes.shown.size(), 4);
    QCOMPARE(Rows(*fx_, "offline-cancel").size(), before);
}

void tst_Offline::settleCancelStopsAskingUntilForced()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbOK, vbOK, vbCancel, vbYes};
    AskOfflineRequest(visitA_);
    SettleOfflineRequests(false);
    QCOMPARE(boxes.shown.size(), 3);
    QVERIFY(Offline.DontAskAgain);
    QCOMPARE(Offline.PendingCount, int16_t(1));

    SettleOfflineRequests(false);
    SettleOfflineRequests(false);
    // Still 3, the two boxes of the request and one question: neither unforced call got past
    // DontAskAgain.
    QCOMPARE(boxes.shown.size(), 3);

    bool force = true; // Exit
    SettleOfflineRequests(force);
    QCOMPARE(boxes.shown.size(), 4);
    QCOMPARE(boxes.shown[3].text, OfflineSettleText());
    // Answering Yes to the forced question also clears the earlier Cancel.
    QVERIFY(!Offline.DontAskAgain);
}

void tst_Offline::newRequestAfterCancelAsksAgain()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbOK, vbOK, vbCancel, vbOK, vbOK, vbYes};
    AskOfflineRequest(visitA_);
    SettleOfflineRequests(false);
    QVERIFY(Offline.DontAskAgain);
    AskOfflineRequest(visitB_);
    // A new request lifts the silence chosen with Cancel. The request for A was kept, so the next
    // question covers both and the count ends at 2.
    QVERIFY(!Offline.DontAskAgain);
    SettleOfflineRequests(false);
    QCOMPARE(boxes.shown.size(), 6);
    QCOMPARE(boxes.shown[5].text, OfflineSettleText());
    QCOMPARE(Offline.PendingCount, int16_t(2));
}

void tst_Offline::failedRequestIsNotRemembered()
{
    ScriptedBoxes boxes;
    boxes.answers = {vbOK, vbOK, vbOK};
    // A server that goes away after the connection was made.
    ServerFixture doomed;
    QVERIFY2(doomed.Ok(), qPrintable(doomed.Error()));
    // The session is switched to a second server, so stopping that one leaves the shared fixture
    // running for other tests.
    Session.Server = CreateObject(doomed.ClassName(), doomed.Host());
    Session.Server->SetUserName(kDoctorUser);
    Session.Server->SetPassword(kDoctorPassword);
    // Looked up before the server stops; the id is all that is needed afterwards.
    const int visit = doomed.Visit(kThaiVN3).id;
    doomed.Server().Stop();

    bool raised = false;
    try {
        AskOfflineRequest(visit);
    } catch (const ServerError&) {
        raised = true;
    }
    QVERIFY(raised);
    QCOMPARE(Offline.PendingCount, int16_t(0));
    // Only the question appeared. The error came before the notice and before the visit was
    // recorded, so a failure leaves nothing pending.
    QCOMPARE(boxes.shown.size(), 1);

    // The next attempt asks again instead of claiming it was requested.
    boxes.answers = {vbCancel};
    AskOfflineRequest(visit);
    QCOMPARE(boxes.shown.size(), 2);
    QCOMPARE(boxes.shown[1].text, OfflineQuestionText());
    // Drops the connection while the second server object still exists, as it is destroyed when
    // this function returns.
    Session.Server.reset();
}

QTEST_MAIN(tst_Offline)
#include "tst_offline.moc"
