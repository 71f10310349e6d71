#pragma once

// How `docserver audit` prints the audit's rows. The rows keep what callers
// sent; the text form shows every control character as an escape, so a
// stored newline or tab can never print as a line or column of its own.

#include "appserver/Site.h"

#include <QString>

namespace dv::appserver {

enum class AuditFormat {
    Text, // tab-separated, one line per row, control characters escaped
    Csv,  // RFC 4180: a header line, fields quoted where needed
    Json, // JSON lines: one object per row
};

// "text", "csv" or "json"; nullopt for anything else.
std::optional<AuditFormat> ParseAuditFormat(const QString& name);

// "\\" for a backslash, "\n", "\r", "\t", and "\xHH" or "\u{HHHH}" for every
// other control character (C0, DEL, C1).
QString EscapeControls(const QString& text);

// The line printed before the rows (empty for none), and one row's line,
// neither with its line end.
QString AuditHeader(AuditFormat format);
QString AuditLine(const AuditRecord& r, AuditFormat format);

} // namespace dv::appserver
