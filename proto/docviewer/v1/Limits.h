#pragma once

// Limits of the wire protocol that the client's forms and the server both
// keep, so that what one side takes the other can keep too.

#include <QString>
#include <algorithm>

namespace docviewer::v1 {

// A document's comment (its caption), in UTF-16 code units as a line edit
// counts them: on import and on a change of its keys alike.
inline constexpr int kMaxCommentChars = 255;

// A document's file name as the server makes them and serves them: 1 to
// 100 letters, digits, ".", "-" and "_", not starting with "."; so it stays
// inside the folder it is put in and holds nothing a command line would read
// as syntax.
inline bool IsDocumentFileName(const QString& name)
{
    if (name.isEmpty() || name.size() > 100 || name.startsWith(QLatin1Char('.')))
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar ch) {
        const char16_t u = ch.unicode();
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.' ||
               u == u'-' || u == u'_';
    });
}

} // namespace docviewer::v1
