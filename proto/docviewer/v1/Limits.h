#pragma once

// Limits of the wire protocol that the client's forms and the server both
// keep, so that what one side takes the other can keep too.

namespace docviewer::v1 {

// A document's comment (its caption), in UTF-16 code units as a line edit
// counts them: on import and on a change of its keys alike.
inline constexpr int kMaxCommentChars = 255;

} // namespace docviewer::v1
