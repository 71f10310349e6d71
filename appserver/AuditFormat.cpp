/*
 * Turns one audit record into one printed line, as text, CSV or JSON. Text and CSV take their
 * columns from the same list and differ only in how a field is protected: escapes in the first,
 * quotes in the second. JSON builds its own object with named keys. The caller parses the format
 * name, prints the header if it is not empty, then asks for a line per record.
 */
#include "appserver/AuditFormat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace dv::appserver {

namespace {

bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes doubled.
QString CsvField(const QString& value)
{
    if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('"')) && !value.contains(QLatin1Char('\n')) &&
        !value.contains(QLatin1Char('\r')))
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The order has to match the column names in AuditHeader. A visit id of 0 becomes an empty field
// here, while the JSON form prints it as 0.
QStringList Fields(const AuditRecord& r)
{
    return {r.at, r.account, r.peer, r.action, r.hn, r.visitId ? QString::number(r.visitId) : QString(), r.detail};
}

} // namespace

std::optional<AuditFormat> ParseAuditFormat(const QString& name)
{
    if (name == QLatin1String("text"))
        return AuditFormat::Text;
    if (name == QLatin1String("csv"))
        return AuditFormat::Csv;
    if (name == QLatin1String("json"))
        return AuditFormat::Json;
    return std::nullopt;
}

// The backslash is doubled as well, so a stored backslash followed by n prints as \\n and cannot
// be mistaken for an escaped line break, which prints as \n.
QString EscapeControls(const QString& text)
{
    QString out;
    out.reserve(text.size());
    // Goes by code points, so a character outside the basic plane, two units in a QString, is
    // copied whole.
    for (const char32_t c : text.toUcs4()) {
        if (c == U'\\')
            out += QStringLiteral("\\\\");
        else if (c == U'\n')
            out += QStringLiteral("\\n");
        else if (c == U'\r')
            out += QStringLiteral("\\r");
        else if (c == U'\t')
            out += QStringLiteral("\\t");
        else if (IsControl(c))
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

QString AuditHeader(AuditFormat format)
{
    if (format == AuditFormat::Csv)
        return QStringLiteral("at,account,peer,action,hn,visit_id,detail");
    return {};
}

QString AuditLine(const AuditRecord& r, AuditFormat format)
{
    switch (format) {
    case AuditFormat::Text: {
        QStringList fields = Fields(r);
        for (QString& f : fields)
            f = EscapeControls(f);
        return fields.join(QLatin1Char('\t'));
    }
    case AuditFormat::Csv: {
        QStringList fields = Fields(r);
        for (QString& f : fields)
            f = CsvField(f);
        return fields.join(QLatin1Char(','));
    }
    case AuditFormat::Json: {
        // QJsonObject keeps its keys sorted, so they print alphabetically and not in this order.
        QJsonObject o{{QStringLiteral("at"), r.at},        {QStringLiteral("account"), r.account},
                      {QStringLiteral("peer"), r.peer},    {QStringLiteral("action"), r.action},
                      {QStringLiteral("hn"), r.hn},        {QStringLiteral("visit_id"), r.visitId},
                      {QStringLiteral("detail"), r.detail}};
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    }
    return {};
}

} // namespace dv::appserver
