// The listener over real TCP on loopback: framing of arrivals, the one-socket
// rule, the allowed peers, the failure to listen, and the limits that keep a
// misbehaving peer from holding the client.

#include "app/MsgBox.h"
#include "components/SettingsStore.h"
#include "remote/RemoteListener.h"
#include "settings/Settings.h"
#include "tests/remote/RemoteTestUtil.h"

#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace dv;
using namespace dv::test;

namespace {
const QString kUntouched = QStringLiteral("<untouched>");
} // namespace

class tst_remotelistener : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void arrivalIsOneCommand_data();
    void arrivalIsOneCommand();
    void commandSplitOverTwoArrivals();
    void beepsOnConnection();
    void secondPeerRefusedUntilFirstCloses();
    void peerOutsideRemoteHostsRefused();
    void loopbackOnlyWithoutRemoteHosts();
    void socketErrorWhenPortTaken();
    void silentPeerIsDisconnected();
    void oversizedArrivalClosesPeer();
    void stopClosesListenerAndPeer();

private:
    void Listen();
    bool SendAndWait(QTcpSocket& peer, const QByteArray& bytes);

    uint16_t port_ = 0;
    QList<ShownMessage> shown_;
};

void tst_remotelistener::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void tst_remotelistener::init()
{
    QFile::remove(SettingsStore::FilePath(kSettingsApp));
    shown_.clear();
    SetMsgBoxHandler([this](const ShownMessage& message) {
        shown_.append(message);
        return int(vbOK);
    });
    SetRemoteIdleTimeout(0);
    port_ = FreeListenPort();
    QVERIFY(port_ != 0);
    SaveListenPort(static_cast<int16_t>(port_));
}

void tst_remotelistener::cleanup()
{
    StopListening();
    SetMsgBoxHandler(nullptr);
    SetRemoteIdleTimeout(0);
}

void tst_remotelistener::Listen()
{
    StartListening();
    QVERIFY2(shown_.isEmpty(), qPrintable(shown_.value(0).text));
    QVERIFY(IsRemoteListening());
    QCOMPARE(RemoteListeningPort(), port_);
}

bool tst_remotelistener::SendAndWait(QTcpSocket& peer, const QByteArray& bytes)
{
    ReceiveBuffer = kUntouched;
    peer.write(bytes);
    peer.flush();
    return QTest::qWaitFor([] { return ReceiveBuffer != kUntouched; }, 3000);
}

void tst_remotelistener::arrivalIsOneCommand_data()
{
    // What one arrival leaves in ReceiveBuffer once dispatched: the text
    // after the prefix for a command, the trimmed text otherwise. No server
    // is connected, so the commands themselves change nothing.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("buffer");

    QTest::newRow("search") << QByteArray("$SEARCHPAT$4700001") << QStringLiteral("4700001");
    QTest::newRow("spaces around trimmed") << QByteArray("  $SEARCHPAT$4700001   ") << QStringLiteral("4700001");
    QTest::newRow("leading space of the HN kept") << QByteArray("$SEARCHPAT$ 4700001") << QStringLiteral(" 4700001");
    QTest::newRow("trailing carriage return kept") << QByteArray("$SEARCHPAT$4700001\r") << QStringLiteral("4700001\r");
    QTest::newRow("log on") << QByteArray("$LOGON$doctor$$$doctor-pass-1") << QStringLiteral("doctor$$$doctor-pass-1");
    QTest::newRow("log on without separator") << QByteArray("$LOGON$doctor") << QStringLiteral("doctor");
    QTest::newRow("two commands arrive as one")
        << QByteArray("$LOGON$doctor$$$pw$SEARCHPAT$4700001") << QStringLiteral("doctor$$$pw$SEARCHPAT$4700001");
    QTest::newRow("lower-case prefix is no command")
        << QByteArray(" $searchpat$4700001 ") << QStringLiteral("$searchpat$4700001");
    QTest::newRow("only spaces") << QByteArray("     ") << QString();
    QTest::newRow("utf-8 thai") << QStringLiteral("$SEARCHPAT$ทดสอบ").toUtf8() << QStringLiteral("ทดสอบ");
    QTest::newRow("cp874 thai") << QByteArray("$SEARCHPAT$\xB7\xB4\xCA\xCD\xBA") << QStringLiteral("ทดสอบ");
}

void tst_remotelistener::arrivalIsOneCommand()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, buffer);
    Listen();
    auto peer = ConnectPeer(port_);
    QVERIFY(peer->state() == QAbstractSocket::ConnectedState);
    QVERIFY(SendAndWait(*peer, bytes));
    QCOMPARE(ReceiveBuffer, buffer);
    // The connection stays open for more commands.
    QVERIFY(SendAndWait(*peer, "$SEARCHPAT$next"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("next"));
}

void tst_remotelistener::commandSplitOverTwoArrivals()
{
    Listen();
    auto peer = ConnectPeer(port_);
    QVERIFY(SendAndWait(*peer, "$SEARCH"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("$SEARCH"));
    QVERIFY(SendAndWait(*peer, "PAT$4700001"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("PAT$4700001"));
}

void tst_remotelistener::beepsOnConnection()
{
    Listen();
    const int before = BeepCount();
    auto peer = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    QCOMPARE(BeepCount(), before + 1);
}

void tst_remotelistener::secondPeerRefusedUntilFirstCloses()
{
    Listen();
    auto first = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    // One socket: connected means not listening.
    QVERIFY(!IsRemoteListening());

    auto second = ConnectPeer(port_);
    QVERIFY(second->state() != QAbstractSocket::ConnectedState);
    QCOMPARE(second->error(), QAbstractSocket::ConnectionRefusedError);

    // The first peer still works.
    QVERIFY(SendAndWait(*first, "$SEARCHPAT$from-first"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("from-first"));

    first->disconnectFromHost();
    QTRY_VERIFY(IsRemoteListening());
    QCOMPARE(RemoteListeningPort(), port_);

    auto third = ConnectPeer(port_);
    QVERIFY(third->state() == QAbstractSocket::ConnectedState);
    QVERIFY(SendAndWait(*third, "$SEARCHPAT$from-third"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("from-third"));
}

void tst_remotelistener::peerOutsideRemoteHostsRefused()
{
    if (!LoopbackAliasUsable(QStringLiteral("127.0.0.2")) || !LoopbackAliasUsable(QStringLiteral("127.0.0.3")))
        QSKIP("loopback aliases 127.0.0.2 and 127.0.0.3 are not usable on this machine");
    SaveSetting(kSecWorkstation, QStringLiteral("Remote Hosts"), QStringLiteral("127.0.0.3"));
    Listen();
    const int beeps = BeepCount();

    ReceiveBuffer = kUntouched;
    auto stranger = ConnectPeer(port_, QStringLiteral("127.0.0.2"));
    stranger->write("$SEARCHPAT$stranger");
    QTRY_VERIFY(ClosedByListener(*stranger));
    QVERIFY(IsRemoteListening());
    QVERIFY(!IsRemotePeerConnected());
    QCOMPARE(BeepCount(), beeps);
    QCOMPARE(ReceiveBuffer, kUntouched);

    auto named = ConnectPeer(port_, QStringLiteral("127.0.0.3"));
    QVERIFY(SendAndWait(*named, "$SEARCHPAT$named"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("named"));
    named->disconnectFromHost();
    QTRY_VERIFY(IsRemoteListening());

    // The workstation itself is always allowed.
    auto local = ConnectPeer(port_);
    QVERIFY(SendAndWait(*local, "$SEARCHPAT$local"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("local"));
}

void tst_remotelistener::loopbackOnlyWithoutRemoteHosts()
{
    if (!LoopbackAliasUsable(QStringLiteral("127.0.0.2")) || !LoopbackAliasUsable(QStringLiteral("127.0.0.3")))
        QSKIP("loopback aliases 127.0.0.2 and 127.0.0.3 are not usable on this machine");
    Listen();
    ReceiveBuffer = kUntouched;
    auto other = ConnectPeer(port_, QStringLiteral("127.0.0.2"));
    other->write("$SEARCHPAT$other");
    QTRY_VERIFY(ClosedByListener(*other));
    QVERIFY(IsRemoteListening());
    QCOMPARE(ReceiveBuffer, kUntouched);
}

void tst_remotelistener::socketErrorWhenPortTaken()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, port_));

    StartListening();
    QCOMPARE(shown_.size(), 1);
    QVERIFY2(shown_.at(0).text.startsWith(QStringLiteral("Socket Error:\r")), qPrintable(shown_.at(0).text));
    QVERIFY(shown_.at(0).text.size() > QStringLiteral("Socket Error:\r").size());
    QCOMPARE(shown_.at(0).style, int(vbOKOnly + vbExclamation));
    QCOMPARE(shown_.at(0).title, QStringLiteral("Error"));
    QVERIFY(!IsRemoteListening());

    // No retry follows once the port is free again.
    holder.close();
    QTest::qWait(100);
    QVERIFY(!IsRemoteListening());
    QCOMPARE(shown_.size(), 1);
}

void tst_remotelistener::silentPeerIsDisconnected()
{
    SetRemoteIdleTimeout(300);
    Listen();
    auto silent = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    QTRY_VERIFY_WITH_TIMEOUT(ClosedByListener(*silent), 5000);
    QTRY_VERIFY(IsRemoteListening());

    // A peer that keeps talking keeps its connection (a limit no loaded
    // machine reaches between two sends, so the check cannot race it).
    SetRemoteIdleTimeout(60000);
    auto talker = ConnectPeer(port_);
    for (int i = 0; i < 4; ++i)
        QVERIFY(SendAndWait(*talker, "$SEARCHPAT$again"));
    QVERIFY(talker->state() == QAbstractSocket::ConnectedState);
}

void tst_remotelistener::oversizedArrivalClosesPeer()
{
    Listen();
    auto junk = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    ReceiveBuffer = kUntouched;
    QByteArray megabyte(1024 * 1024, 'x');
    megabyte.prepend("$SEARCHPAT$");
    junk->write(megabyte);
    QTRY_VERIFY_WITH_TIMEOUT(ClosedByListener(*junk), 5000);
    QTRY_VERIFY(IsRemoteListening());
    QVERIFY(ReceiveBuffer.size() <= kMaxRemoteArrivalBytes);

    auto next = ConnectPeer(port_);
    QVERIFY(SendAndWait(*next, "$SEARCHPAT$after-junk"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("after-junk"));
}

void tst_remotelistener::stopClosesListenerAndPeer()
{
    Listen();
    auto peer = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    StopListening();
    QVERIFY(!IsRemoteListening());
    QVERIFY(!IsRemotePeerConnected());
    QTRY_VERIFY(ClosedByListener(*peer));
    // The port is free and nobody listens on it again.
    QTest::qWait(100);
    QVERIFY(!IsRemoteListening());
    QTcpServer again;
    QVERIFY(again.listen(QHostAddress::LocalHost, port_));
}

QTEST_MAIN(tst_remotelistener)
#include "tst_remotelistener.moc"
