// The listener over real TCP on loopback: framing of arrivals, the one-socket
// rule, the allowed peers, the failure to listen, the connection kept for as
// long as the peer wants it, and the limit that keeps a misbehaving peer from
// holding the client.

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

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace dv;
using namespace dv::test;

namespace {
// Stands in ReceiveBuffer before each send, so that any change shows a dispatched arrival. It must
// not be empty, as an arrival of only spaces leaves an empty buffer.
const QString kUntouched = QStringLiteral("<untouched>");
} // namespace

// Listener and test sockets share one thread, so the listener acts only while a wait turns the
// event loop. Qt Test runs init() and cleanup() around each data row; Listen() and SendAndWait()
// are no slots and so are not run as tests.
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
    void silentPeerKeepsConnection();
    void oversizedArrivalClosesPeer();
    void stopClosesListenerAndPeer();

private:
    void Listen();
    bool SendAndWait(QTcpSocket& peer, const QByteArray& bytes);

    uint16_t port_ = 0;
    // Message boxes caught by the handler of init(), oldest first; cleared for each row.
    QList<ShownMessage> shown_;
};

void tst_remotelistener::initTestCase()
{
    // Comes before the first init(), which deletes the settings file: paths from QStandardPaths
    // then lead to the test locations and not to the user's own.
    QStandardPaths::setTestModeEnabled(true);
}

void tst_remotelistener::init()
{
    // A "Remote Encoding" or "Remote Hosts" stored by an earlier row would otherwise decide the
    // outcome of this one.
    QFile::remove(SettingsStore::FilePath(kSettingsApp));
    shown_.clear();
    // Answers at once with vbOK, so no box waits for a click. The lambda holds this, which is why
    // cleanup() takes the handler away again.
    SetMsgBoxHandler([this](const ShownMessage& message) {
        shown_.append(message);
        return int(vbOK);
    });
    port_ = FreeListenPort();
    QVERIFY(port_ != 0);
    // The setting is a signed 16-bit number, so ports above 32767 are stored as negative ones:
    // 50000 becomes -15536. Listen() checks that the listener comes back to the unsigned value.
    SaveListenPort(static_cast<int16_t>(port_));
}

void tst_remotelistener::cleanup()
{
    // Stops before the handler goes, so a box shown while stopping is still caught and does not
    // block the run.
    StopListening();
    SetMsgBoxHandler(nullptr);
}

// The checks in here return from this helper only. A failure is recorded, but the calling test
// runs on to its next line.
void tst_remotelistener::Listen()
{
    StartListening();
    // value(0) gives a default message for an empty list, where at(0) would assert if the text is
    // built although the check holds.
    QVERIFY2(shown_.isEmpty(), qPrintable(shown_.value(0).text));
    QVERIFY(IsRemoteListening());
    QCOMPARE(RemoteListeningPort(), port_);
}

// Returns true at the first change of ReceiveBuffer and false after three seconds without one.
// Waiting here also keeps two calls apart: the second text is not written before the first was
// dispatched.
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
    QTest::addColumn<QString>("encoding"); // "Remote Encoding"; empty: not stored

    QTest::newRow("search") << QByteArray("$SEARCHPAT$4700001") << QStringLiteral("4700001") << QString();
    QTest::newRow("spaces around trimmed")
        << QByteArray("  $SEARCHPAT$4700001   ") << QStringLiteral("4700001") << QString();
    // Trimming comes before the prefix is cut off, so a space behind the prefix is an inner one
    // and survives.
    QTest::newRow("leading space of the HN kept")
        << QByteArray("$SEARCHPAT$ 4700001") << QStringLiteral(" 4700001") << QString();
    QTest::newRow("trailing carriage return kept")
        << QByteArray("$SEARCHPAT$4700001\r") << QStringLiteral("4700001\r") << QString();
    // The buffer holds user and password still joined; splitting them does not alter it.
    QTest::newRow("log on") << QByteArray("$LOGON$doctor$$$doctor-pass-1") << QStringLiteral("doctor$$$doctor-pass-1")
                            << QString();
    QTest::newRow("log on without separator") << QByteArray("$LOGON$doctor") << QStringLiteral("doctor") << QString();
    // The prefix at the start decides, and all that follows belongs to it, a second prefix
    // included.
    QTest::newRow("two commands arrive as one") << QByteArray("$LOGON$doctor$$$pw$SEARCHPAT$4700001")
                                                << QStringLiteral("doctor$$$pw$SEARCHPAT$4700001") << QString();
    QTest::newRow("lower-case prefix is no command")
        << QByteArray(" $searchpat$4700001 ") << QStringLiteral("$searchpat$4700001") << QString();
    QTest::newRow("only spaces") << QByteArray("     ") << QString() << QString();
    QTest::newRow("cp874 thai") << QByteArray("$SEARCHPAT$\xB7\xB4\xCA\xCD\xBA") << QStringLiteral("ทดสอบ")
                                << QString();
    // Code page 874 by default, even where the bytes are valid UTF-8 too.
    QTest::newRow("cp874 user valid as utf-8")
        << QByteArray("$LOGON$\xC5\xBA$$$pw") << QStringLiteral("ลบ$$$pw") << QString();
    // C3 A1 is one letter in UTF-8 (á) but two in code page 874, so guessing the encoding from the
    // bytes would change the HN.
    QTest::newRow("cp874 HN valid as utf-8")
        << QByteArray("$SEARCHPAT$91\xC3\xA1") << QStringLiteral("91รก") << QStringLiteral("CP874");
    QTest::newRow("utf-8 thai when set") << QStringLiteral("$SEARCHPAT$ทดสอบ").toUtf8() << QStringLiteral("ทดสอบ")
                                         << QStringLiteral("UTF-8");
    // Blanks around the stored name and its case do not count.
    QTest::newRow("utf-8 setting in lower case")
        << QStringLiteral("$LOGON$ลบ$$$pw").toUtf8() << QStringLiteral("ลบ$$$pw") << QStringLiteral(" utf-8 ");
    QTest::newRow("unknown setting is cp874")
        << QByteArray("$SEARCHPAT$91\xC3\xA1") << QStringLiteral("91รก") << QStringLiteral("latin-1");
}

void tst_remotelistener::arrivalIsOneCommand()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, buffer);
    QFETCH(QString, encoding);
    // Stored before the listener starts, so it is in place when the first bytes arrive. Rows with
    // an empty encoding run on the default.
    if (!encoding.isEmpty())
        SaveSetting(kSecWorkstation, QStringLiteral("Remote Encoding"), encoding);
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
    // Arrivals are not joined. Neither half starts with a full prefix, so each is left in the
    // buffer as plain text and no search comes of them.
    QVERIFY(SendAndWait(*peer, "$SEARCH"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("$SEARCH"));
    QVERIFY(SendAndWait(*peer, "PAT$4700001"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("PAT$4700001"));
}

void tst_remotelistener::beepsOnConnection()
{
    Listen();
    // Beeps of earlier tests may be in the count, so only the difference tells.
    const int before = BeepCount();
    auto peer = ConnectPeer(port_);
    // A connected client proves only that the system finished the handshake; the listener takes
    // the connection later, in the event loop.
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

    // Nothing listens on the port now, so the system itself refuses the connection, unlike a peer
    // that is accepted and then closed for its address.
    auto second = ConnectPeer(port_);
    QVERIFY(second->state() != QAbstractSocket::ConnectedState);
    QCOMPARE(second->error(), QAbstractSocket::ConnectionRefusedError);

    // The first peer still works.
    QVERIFY(SendAndWait(*first, "$SEARCHPAT$from-first"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("from-first"));

    first->disconnectFromHost();
    // The listener learns of the close through the event loop and must then open the same port
    // again.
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

    // Set by hand, as SendAndWait() waits for a change and here none may come.
    ReceiveBuffer = kUntouched;
    auto stranger = ConnectPeer(port_, QStringLiteral("127.0.0.2"));
    stranger->write("$SEARCHPAT$stranger");
    // The address is known only once the connection is accepted, so a stranger gets connected and
    // is then closed. The checks below come after that close, when its bytes have had their chance
    // to be read.
    QTRY_VERIFY(ClosedByListener(*stranger));
    QVERIFY(IsRemoteListening());
    QVERIFY(!IsRemotePeerConnected());
    QCOMPARE(BeepCount(), beeps);
    QCOMPARE(ReceiveBuffer, kUntouched);

    auto named = ConnectPeer(port_, QStringLiteral("127.0.0.3"));
    QVERIFY(SendAndWait(*named, "$SEARCHPAT$named"));
    QCOMPARE(ReceiveBuffer, QStringLiteral("named"));
    named->disconnectFromHost();
    // The next connect must wait for this: until the listener is back, it would be refused
    // whatever its address.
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
    // Takes the port before the listener asks for it, so that listening must fail.
    QVERIFY(holder.listen(QHostAddress::LocalHost, port_));

    // Called directly, since Listen() would fail on the message expected here.
    StartListening();
    QCOMPARE(shown_.size(), 1);
    const QString text = shown_.at(0).text;
    QVERIFY2(text.startsWith(QStringLiteral("Socket Error:\r")), qPrintable(text));
    // What the user can act on: which port, that another program holds it,
    // and that the viewer runs on without remote commands.
    QVERIFY2(text.contains(QStringLiteral("Port %1 ").arg(port_)), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("in use by another program")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Remote commands are off for this run")), qPrintable(text));
    // Qt's own wording for a taken port must not reach the user.
    QVERIFY2(!text.contains(QStringLiteral("bound address")), qPrintable(text));
    QCOMPARE(shown_.at(0).style, int(vbOKOnly + vbExclamation));
    QCOMPARE(shown_.at(0).title, QStringLiteral("Error"));
    QVERIFY(!IsRemoteListening());

    // No retry follows once the port is free again.
    holder.close();
    // That something does not happen cannot be polled for, so a retry gets a fixed time to show
    // itself.
    QTest::qWait(100);
    QVERIFY(!IsRemoteListening());
    QCOMPARE(shown_.size(), 1);
}

void tst_remotelistener::silentPeerKeepsConnection()
{
    Listen();
    auto peer = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    // No idle limit: a peer that has gone away is found by TCP keep-alive,
    // probing soon rather than after the system's two hours.
    const int fd = int(RemotePeerDescriptor());
    QVERIFY(fd >= 0);
    // Gives -1 when the option cannot be read, so a failed call fails the comparison as well.
    auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        return getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), kRemoteKeepAliveIdleSeconds);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), kRemoteKeepAliveIntervalSeconds);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), kRemoteKeepAliveProbes);
    // The longest time until a dead peer is noticed: the idle time plus all unanswered probes. 60
    // + 10 * 6 = 120 would just pass.
    QVERIFY(kRemoteKeepAliveIdleSeconds + kRemoteKeepAliveIntervalSeconds * kRemoteKeepAliveProbes <= 120);

    // Every command of the open connection is carried out.
    for (int i = 0; i < 20; ++i) {
        // The number differs each time, so text left from the round before cannot pass for this
        // one.
        QVERIFY(SendAndWait(*peer, "$SEARCHPAT$HN" + QByteArray::number(i)));
        QCOMPARE(ReceiveBuffer, QStringLiteral("HN%1").arg(i));
    }
    QVERIFY(peer->state() == QAbstractSocket::ConnectedState);
    QVERIFY(IsRemotePeerConnected());
}

void tst_remotelistener::oversizedArrivalClosesPeer()
{
    Listen();
    auto junk = ConnectPeer(port_);
    QTRY_VERIFY(IsRemotePeerConnected());
    ReceiveBuffer = kUntouched;
    QByteArray megabyte(1024 * 1024, 'x');
    // Makes 1048576 + 11 bytes. With a valid prefix in front, it is the size and not the content
    // that closes the peer.
    megabyte.prepend("$SEARCHPAT$");
    junk->write(megabyte);
    QTRY_VERIFY_WITH_TIMEOUT(ClosedByListener(*junk), 5000);
    QTRY_VERIFY(IsRemoteListening());
    // Holds for the untouched marker as well as for a first piece dispatched before the limit was
    // reached.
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
    // Checked without waiting: both states must have changed by the time StopListening() returns.
    // The peer sees its end close only in the event loop.
    QVERIFY(!IsRemoteListening());
    QVERIFY(!IsRemotePeerConnected());
    QTRY_VERIFY(ClosedByListener(*peer));
    // The port is free and nobody listens on it again.
    QTest::qWait(100);
    // A peer that leaves normally makes the listener open the port again; after a stop, the closed
    // peer must not have that effect.
    QVERIFY(!IsRemoteListening());
    QTcpServer again;
    QVERIFY(again.listen(QHostAddress::LocalHost, port_));
}

// Creates the application object, whose event loop the sockets and the waits depend on.
QTEST_MAIN(tst_remotelistener)
#include "tst_remotelistener.moc"
