/*
 * Checks how remote commands are read, from raw bytes to fields, without opening a socket. Bytes
 * are decoded as code page 874 or UTF-8, the text is matched against the command prefixes, and
 * what follows a log-on prefix is split into user and password; the rule for allowed peer
 * addresses is tested beside this. Each slot ending in _data fills a table whose rows the slot of
 * the same name fetches one by one, so a new case is mostly a new row. The tests share no state
 * and can run in any order.
 */
#include "remote/RemoteProtocol.h"

#include <QtTest>

using namespace dv;

// Lets the enum be the type of a test data column. The macro has to stand outside any namespace,
// hence the full name.
Q_DECLARE_METATYPE(dv::RemoteEncoding)

class tst_remoteprotocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
    void thaiWords_data();
    void thaiWords();
    void cp874TableMatchesThaiBlock();
    void match_data();
    void match();
    void splitLogon_data();
    void splitLogon();
    void peers_data();
    void peers();
};

// Decoding alone is tested here: prefixes, spaces and line ends must come through as they are.
void tst_remoteprotocol::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<RemoteEncoding>("encoding");
    QTest::addColumn<QString>("text");
    const RemoteEncoding cp874 = RemoteEncoding::Cp874;
    const RemoteEncoding utf8 = RemoteEncoding::Utf8;

    QTest::newRow("ascii") << QByteArray("$SEARCHPAT$4700001") << cp874 << QStringLiteral("$SEARCHPAT$4700001");
    QTest::newRow("ascii as utf-8") << QByteArray("$SEARCHPAT$4700001") << utf8 << QStringLiteral("$SEARCHPAT$4700001");
    // Thai letters lie at a fixed distance from their bytes: U+0E00 plus the byte less A0, so CA
    // gives U+0E2A.
    QTest::newRow("cp874 thai") << QByteArray("$LOGON$\xCA\xC1\xAA\xD2\xC2$$$\xE3\xA8\xB4\xD5") << cp874
                                << QStringLiteral("$LOGON$สมชาย$$$ใจดี");
    QTest::newRow("utf-8 thai") << QStringLiteral("$LOGON$สมชาย$$$ใจดี").toUtf8() << utf8
                                << QStringLiteral("$LOGON$สมชาย$$$ใจดี");
    // Code page 874 texts that are valid UTF-8 as well stay Thai.
    QTest::newRow("cp874 user that is valid utf-8")
        << QByteArray("$LOGON$\xC5\xBA$$$pw") << cp874 << QStringLiteral("$LOGON$ลบ$$$pw");
    QTest::newRow("cp874 HN that is valid utf-8")
        << QByteArray("$SEARCHPAT$91\xC3\xA1") << cp874 << QStringLiteral("$SEARCHPAT$91รก");
    // These bytes do not follow the distance rule of the Thai letters and need entries of their
    // own.
    QTest::newRow("cp874 punctuation") << QByteArray("\x80\x85\x91\x92\x93\x94\x96\x97") << cp874
                                       << QStringLiteral("\u20AC\u2026\u2018\u2019\u201C\u201D\u2013\u2014");
    // DF and FB are the two ends of the upper Thai run: DF - A0 = 3F gives U+0E3F, FB - A0 = 5B
    // gives U+0E5B.
    QTest::newRow("cp874 baht and last digit") << QByteArray("\xDF\xFB") << cp874 << QStringLiteral("\u0E3F\u0E5B");
    // E0 announces three bytes and only two are there. Each of the two gives its own replacement
    // character, and the text before them stays whole.
    QTest::newRow("utf-8 cut in the middle of a character")
        << QByteArray("$SEARCHPAT$\xE0\xB8") << utf8 << QStringLiteral("$SEARCHPAT$\uFFFD\uFFFD");
    // Both bytes could only continue a character, and none was begun, so each is replaced by
    // itself.
    QTest::newRow("not utf-8 read as utf-8")
        << QByteArray("$SEARCHPAT$\xB7\xB4") << utf8 << QStringLiteral("$SEARCHPAT$\uFFFD\uFFFD");
    QTest::newRow("empty") << QByteArray() << cp874 << QString();
    QTest::newRow("carriage return kept") << QByteArray("HN1\r\n") << cp874 << QStringLiteral("HN1\r\n");
}

void tst_remoteprotocol::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(RemoteEncoding, encoding);
    QFETCH(QString, text);
    QCOMPARE(DecodeRemoteText(bytes, encoding), text);
}

void tst_remoteprotocol::thaiWords_data()
{
    // Thai words of one to six letters with their code page 874 bytes; the
    // ones marked are valid UTF-8 too (and would read as Latin letters).
    QTest::addColumn<QString>("word");
    // The same word in code page 874, one byte for each letter, vowel sign or tone mark.
    QTest::addColumn<QByteArray>("cp874");
    QTest::newRow("1 letter") << QStringLiteral("ก") << QByteArray("\xA1");
    QTest::newRow("2 letters, valid utf-8 (ź)") << QStringLiteral("ลบ") << QByteArray("\xC5\xBA");
    QTest::newRow("2 letters, valid utf-8 (á)") << QStringLiteral("รก") << QByteArray("\xC3\xA1");
    QTest::newRow("2 letters, valid utf-8 (ö)") << QStringLiteral("รถ") << QByteArray("\xC3\xB6");
    // Not valid UTF-8: C2 and D2 both open a sequence, and neither is followed by a byte that
    // continues it.
    QTest::newRow("2 letters") << QStringLiteral("ยา") << QByteArray("\xC2\xD2");
    // E1 opens a sequence of three bytes, and A1 and A7 continue it, so UTF-8 would read one
    // character where three letters are meant.
    QTest::newRow("3 letters, valid utf-8") << QStringLiteral("แกง") << QByteArray("\xE1\xA1\xA7");
    QTest::newRow("3 letters") << QStringLiteral("ไทย") << QByteArray("\xE4\xB7\xC2");
    QTest::newRow("4 letters, valid utf-8") << QStringLiteral("ลดรถ") << QByteArray("\xC5\xB4\xC3\xB6");
    QTest::newRow("4 letters") << QStringLiteral("บ้าน") << QByteArray("\xBA\xE9\xD2\xB9");
    QTest::newRow("5 letters, valid utf-8") << QStringLiteral("แกงสด") << QByteArray("\xE1\xA1\xA7\xCA\xB4");
    QTest::newRow("5 letters") << QStringLiteral("สมชาย") << QByteArray("\xCA\xC1\xAA\xD2\xC2");
    QTest::newRow("6 letters") << QStringLiteral("สวัสดี") << QByteArray("\xCA\xC7\xD1\xCA\xB4\xD5");
    QTest::newRow("6 letters with a tone mark") << QStringLiteral("ขอบคุณ") << QByteArray("\xA2\xCD\xBA\xA4\xD8\xB3");
}

// Each word goes through both encodings and must come out the same, alone and behind a prefix. No
// row may depend on the decoder finding out the encoding, as the caller names it.
void tst_remoteprotocol::thaiWords()
{
    QFETCH(QString, word);
    QFETCH(QByteArray, cp874);
    QCOMPARE(DecodeRemoteText(cp874, RemoteEncoding::Cp874), word);
    QCOMPARE(DecodeRemoteText(word.toUtf8(), RemoteEncoding::Utf8), word);
    // Inside a command, as a peer sends it.
    QCOMPARE(DecodeRemoteText("$SEARCHPAT$" + cp874, RemoteEncoding::Cp874), "$SEARCHPAT$" + word);
    QCOMPARE(DecodeRemoteText("$SEARCHPAT$" + word.toUtf8(), RemoteEncoding::Utf8), "$SEARCHPAT$" + word);
}

void tst_remoteprotocol::cp874TableMatchesThaiBlock()
{
    // Unassigned bytes give the replacement character.
    QCOMPARE(DecodeCp874("a\xDB\xFC"), QStringLiteral("a\uFFFD\uFFFD"));

    // The built-in table must agree with the converter of the platform
    // wherever the platform has one, so both paths give the same text.
    QByteArray all;
    // The counter is an int because an eight-bit one could never pass FF and the loop would not
    // end.
    for (int b = 0x80; b <= 0xFF; ++b)
        all.append(char(b));
    QStringDecoder thai("windows-874");
    // The check of the unassigned bytes above has run by then; only the comparison with the
    // platform is skipped.
    if (!thai.isValid())
        QSKIP("no code page 874 converter in this Qt build; the table is checked by decode()");
    const QString platform = thai.decode(all);
    const QString table = DecodeCp874(all);
    // Both sides must give one character for each of the 128 bytes, or the same index would mean
    // different bytes below.
    QCOMPARE(table.size(), platform.size());
    for (qsizetype i = 0; i < table.size(); ++i) {
        // Goes by the built-in table alone. A byte that the table assigns and the platform does
        // not still fails the comparison.
        if (table.at(i) == QChar(0xFFFD))
            continue; // unassigned: converters differ in their stand-ins
        QCOMPARE(table.at(i), platform.at(i));
    }
}

void tst_remoteprotocol::match_data()
{
    QTest::addColumn<QString>("text");
    // Position of the command: 1 for log on, 2 for search, 0 for text that is no command.
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("rest");

    QTest::newRow("log on") << "$LOGON$doctor$$$pw" << 1 << "doctor$$$pw";
    QTest::newRow("search") << "$SEARCHPAT$4700001" << 2 << "4700001";
    QTest::newRow("spaces trimmed at both ends") << "   $SEARCHPAT$4700001  " << 2 << "4700001";
    QTest::newRow("space after prefix kept") << "$SEARCHPAT$ 4700001" << 2 << " 4700001";
    QTest::newRow("inner spaces kept") << "$LOGON$dr who$$$a b" << 1 << "dr who$$$a b";
    QTest::newRow("trailing carriage return kept") << "$SEARCHPAT$4700001\r" << 2 << "4700001\r";
    // Only spaces are trimmed. The tab stays in front, so the prefix is no longer at the start and
    // nothing matches.
    QTest::newRow("tab is not trimmed") << "\t$SEARCHPAT$1" << 0 << QString();
    QTest::newRow("line break before prefix") << "\r\n$SEARCHPAT$1" << 0 << QString();
    QTest::newRow("lower-case prefix") << "$searchpat$4700001" << 0 << QString();
    QTest::newRow("lower-case log on") << "$logon$a$$$b" << 0 << QString();
    QTest::newRow("prefix not at the start") << "x$SEARCHPAT$1" << 0 << QString();
    QTest::newRow("empty") << "" << 0 << QString();
    QTest::newRow("only spaces") << "     " << 0 << QString();
    // An empty rest is still a command, which is why the index and not the rest tells whether
    // something matched.
    QTest::newRow("prefix alone") << "$SEARCHPAT$" << 2 << "";
    QTest::newRow("two commands together: one log on") << "$LOGON$a$$$b$SEARCHPAT$1" << 1 << "a$$$b$SEARCHPAT$1";
    // The order of arrival decides, not the order of the commands in the list: log on comes first
    // there, yet the search is matched.
    QTest::newRow("search then log on: one search") << "$SEARCHPAT$1$LOGON$a$$$b" << 2 << "1$LOGON$a$$$b";
}

void tst_remoteprotocol::match()
{
    QFETCH(QString, text);
    QFETCH(int, index);
    QFETCH(QString, rest);
    const MatchedCommand command = MatchRemoteCommand(text, BuildRemoteCommands());
    QCOMPARE(command.index, index);
    // The rest has a meaning only after a match; the empty value in the other rows is not
    // compared.
    if (index != kNoRemoteCommand)
        QCOMPARE(command.rest, rest);
}

void tst_remoteprotocol::splitLogon_data()
{
    QTest::addColumn<QString>("rest");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("user and password") << "doctor$$$doctor-pass-1" << true << "doctor"
                                       << "doctor-pass-1";
    // Empty names and passwords are split like others; refusing them is not the task of this step.
    QTest::newRow("nothing but the separator") << "$$$" << true << ""
                                               << "";
    // The first separator divides the text, so a password may contain $$$ but a user name may not.
    QTest::newRow("password holding the separator") << "doctor$$$a$$$b" << true << "doctor"
                                                    << "a$$$b";
    // The separator is found from the left: the first three dollars divide, and the fourth is left
    // to the password.
    QTest::newRow("four dollars: password starts with one") << "doctor$$$$x" << true << "doctor"
                                                            << "$x";
    QTest::newRow("two dollars are no separator") << "doctor$$x" << false << ""
                                                  << "";
    QTest::newRow("no separator") << "doctor" << false << ""
                                  << "";
    QTest::newRow("empty") << "" << false << ""
                           << "";
    QTest::newRow("trailing carriage return in password") << "doctor$$$pw\r" << true << "doctor"
                                                          << "pw\r";
}

void tst_remoteprotocol::splitLogon()
{
    QFETCH(QString, rest);
    QFETCH(bool, ok);
    QFETCH(QString, user);
    QFETCH(QString, password);
    LogonFields fields;
    QCOMPARE(SplitLogon(rest, fields), ok);
    // After a failed split the fields are not looked at, so user and password in those rows are
    // mere fillers.
    if (ok) {
        QCOMPARE(fields.userName, user);
        QCOMPARE(fields.password, password);
    }
}

void tst_remoteprotocol::peers_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("loopback v4") << ""
                                 << "127.0.0.1" << true;
    QTest::newRow("loopback v6") << ""
                                 << "::1" << true;
    // The form in which a socket open to both IPv4 and IPv6 reports an IPv4 peer; it must count as
    // the plain address.
    QTest::newRow("loopback v4 mapped") << ""
                                        << "::ffff:127.0.0.1" << true;
    QTest::newRow("other loopback alias") << ""
                                          << "127.0.0.2" << false;
    QTest::newRow("stranger") << ""
                              << "192.168.1.20" << false;
    QTest::newRow("named host") << "10.0.0.5"
                                << "10.0.0.5" << true;
    // The list names the plain address and the peer comes in mapped form, so the two must be
    // brought to one form before they are compared.
    QTest::newRow("named host, mapped") << "10.0.0.5"
                                        << "::ffff:10.0.0.5" << true;
    QTest::newRow("list with blanks") << " 10.0.0.4 , 10.0.0.5 "
                                      << "10.0.0.5" << true;
    QTest::newRow("not in list") << "10.0.0.4,10.0.0.5"
                                 << "10.0.0.6" << false;
    // An entry that is no address, or an empty one between commas, is dropped without spoiling the
    // entries after it.
    QTest::newRow("junk entries skipped") << "nonsense,,10.0.0.5"
                                          << "10.0.0.5" << true;
    QTest::newRow("v6 host") << "fe80::1"
                             << "fe80::1" << true;
    // An empty text makes a null QHostAddress, which must match nothing, not even through a
    // skipped entry.
    QTest::newRow("null peer") << "10.0.0.5"
                               << "" << false;
}

void tst_remoteprotocol::peers()
{
    QFETCH(QString, setting);
    QFETCH(QString, peer);
    QFETCH(bool, allowed);
    QCOMPARE(IsAllowedPeer(QHostAddress(peer), ParseRemoteHosts(setting)), allowed);
}

// Needs no window system: none of these functions shows anything, so a core application is enough.
QTEST_GUILESS_MAIN(tst_remoteprotocol)
#include "tst_remoteprotocol.moc"
