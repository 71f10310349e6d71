/*
 * Turns the bytes of one arrival into a command with its arguments, and judges whether a peer may
 * connect. The text steps run in order: DecodeRemoteText makes the text, MatchRemoteCommand trims
 * it and strips a known prefix, and SplitLogon divides what remains of a log-on. Separately,
 * ParseRemoteHosts builds the list that IsAllowedPeer checks after the loopback test. The
 * functions share only constants, so each result depends on the arguments alone.
 */
#include "remote/RemoteProtocol.h"

#include <QStringDecoder>

namespace dv {

namespace {
const QString kDollars = QStringLiteral("$$$");

// Code page 874 above 0x7F: TIS-620 (0xA1-0xFB to U+0E01-U+0E5B, with gaps)
// plus the Windows punctuation in 0x80-0x9F and the no-break space.
char16_t Cp874Char(unsigned char byte)
{
    if (byte < 0x80)
        return byte;
    switch (byte) {
    case 0x80:
        return u'\u20AC';
    case 0x85:
        return u'\u2026';
    case 0x91:
        return u'\u2018';
    case 0x92:
        return u'\u2019';
    case 0x93:
        return u'\u201C';
    case 0x94:
        return u'\u201D';
    case 0x95:
        return u'\u2022';
    case 0x96:
        return u'\u2013';
    case 0x97:
        return u'\u2014';
    case 0xA0:
        return u'\u00A0';
    default:
        break;
    }
    // Thai bytes keep their distance from 0xA0: 0xA1 becomes U+0E01 and 0xFB becomes U+0E5B. The
    // gaps 0xDB-0xDE and 0xFC-0xFF fall through to the replacement character.
    if ((byte >= 0xA1 && byte <= 0xDA) || (byte >= 0xDF && byte <= 0xFB))
        return char16_t(0x0E00 + (byte - 0xA0));
    return u'\uFFFD';
}

bool IsLoopbackPeer(const QHostAddress& peer)
{
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4)
        return v4 == 0x7F000001u;
    return peer == QHostAddress(QHostAddress::LocalHostIPv6);
}
} // namespace

QStringList BuildRemoteCommands()
{
    // The order is tied to RemoteCommandIndex, because MatchRemoteCommand returns the position
    // plus one.
    return {QStringLiteral("$LOGON$"), QStringLiteral("$SEARCHPAT$")};
}

QString DecodeCp874(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes)
        text.append(QChar(Cp874Char(static_cast<unsigned char>(c))));
    return text;
}

QString DecodeRemoteText(const QByteArray& bytes, RemoteEncoding encoding)
{
    if (encoding == RemoteEncoding::Utf8)
        return QString::fromUtf8(bytes);
    // Qt decodes code page 874 itself only when built with ICU.
    QStringDecoder thai("windows-874", QStringDecoder::Flag::Stateless);
    if (thai.isValid()) {
        const QString text = thai.decode(bytes);
        if (!thai.hasError())
            return text;
    }
    return DecodeCp874(bytes);
}

QString TrimSpaces(const QString& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first) == QLatin1Char(' '))
        ++first;
    while (last > first && text.at(last - 1) == QLatin1Char(' '))
        --last;
    return text.mid(first, last - first);
}

MatchedCommand MatchRemoteCommand(const QString& text, const QStringList& commands)
{
    const QString trimmed = TrimSpaces(text);
    if (trimmed.isEmpty())
        return {};
    for (qsizetype i = 0; i < commands.size(); ++i) {
        const QString& prefix = commands.at(i);
        // "  $SEARCHPAT$123 " gives index 2 and rest "123". Spaces right after the prefix stay in
        // the rest, as does a trailing line break.
        if (!prefix.isEmpty() && trimmed.startsWith(prefix, Qt::CaseSensitive))
            return {int(i + 1), trimmed.mid(prefix.size())};
    }
    return {};
}

bool SplitLogon(const QString& rest, LogonFields& fields)
{
    const qsizetype at = rest.indexOf(kDollars, 0, Qt::CaseSensitive);
    if (at < 0)
        return false;
    fields.userName = rest.left(at);
    // Later separators belong to the password: "ann$$$x$$$y" gives "ann" and "x$$$y".
    fields.password = rest.mid(at + kDollars.size());
    return true;
}

QList<QHostAddress> ParseRemoteHosts(const QString& setting)
{
    QList<QHostAddress> hosts;
    const QStringList parts = setting.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QHostAddress address(part.trimmed());
        if (!address.isNull())
            hosts.append(address);
    }
    return hosts;
}

bool IsAllowedPeer(const QHostAddress& peer, const QList<QHostAddress>& remoteHosts)
{
    if (peer.isNull())
        return false;
    if (IsLoopbackPeer(peer))
        return true;
    for (const QHostAddress& host : remoteHosts) {
        // Tolerant comparison lets a host listed in IPv4 form match a peer reported in IPv4-mapped
        // IPv6 form.
        if (peer.isEqual(host, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}

} // namespace dv
