#pragma once

// The recognised text of image pages: storing a page's words with their
// boxes, and finding text in one patient's pages. A page's words are kept in
// reading order, joined by single spaces (none between Thai letters) into
// the page's text; its folded
// form is what the trigram index (Schema.cpp) holds and what is matched.
// Functions throw SqlError when the database fails.

#include "appserver/Site.h"

#include <QRect>
#include <QSqlDatabase>
#include <QString>
#include <QVector>

namespace dv::appserver {

// Longest and shortest text a search takes, in characters.
inline constexpr int kMinFindChars = 2;
inline constexpr int kMaxFindChars = 200;
// Text shown on each side of a hit.
inline constexpr int kSnippetChars = 40;

inline const QString kPageWaiting = QStringLiteral("waiting");
inline const QString kPageDone = QStringLiteral("done");
inline const QString kPageNoText = QStringLiteral("no text");

struct RecognisedWord {
    QString text;
    QRect box; // pixels of the page image as stored
};

// A letter of the Thai block.
bool IsThai(QChar ch);

// A typed text as it is looked for: white space as single spaces, none
// between two Thai letters (the pages' text keeps none there either).
QString FindText(const QString& typed);

// The text as matched: every cased letter in one case, one UTF-16 unit for
// one, so that a position in the folded text is the same in the text.
QString FoldForMatch(const QString& text);

// Stores the words of page `page` (from 1) of document `documentId`, which
// become its text; no word at all records the page as "no text". The page's
// row is made when it is not queued yet; words stored before are replaced.
void StorePageWords(QSqlDatabase& c, int documentId, int page, const QVector<RecognisedWord>& words);
// Records a page as "no text" (it cannot be recognised); never tried again.
void MarkPageNoText(QSqlDatabase& c, int documentId, int page);

struct TextMatch {
    VisitRecord visit;
    int documentId = 0;
    QString documentName; // the document's comment
    QString fileName;
    int page = 0;
    QString before, hit, after;
    QVector<QRect> boxes; // of the words the hit covers
};

struct TextFound {
    QVector<TextMatch> hits;
    bool truncated = false; // more than maxHits
};

// Every place `text` (trimmed, white space as single spaces, 2 to 200
// characters) stands in the recognised pages of patient `hn` that an account
// of clearance `clearance` may download: image documents not deleted, of
// on-line visits, at most its level. Newest visit first, then the documents
// in their listed order, then page and place on the page.
TextFound FindPageText(QSqlDatabase& c, const QString& hn, const QString& text, int clearance, int maxHits);

// One bounded step of compacting the text index (SQLite: the FTS5 table's
// segments merged into one, a few pages of work at a time, so no step holds
// the write lock long); true while there is more to do. A search asks each
// of the patient's pages of every segment, so fewer segments keep it quick
// whatever the size of the site. PostgreSQL's GIN index needs no step: false.
bool CompactTextIndex(QSqlDatabase& c);

// Pages of the patient's image documents (visible at `clearance`) that wait
// for recognition.
int PagesWaiting(QSqlDatabase& c, const QString& hn, int clearance);

} // namespace dv::appserver
