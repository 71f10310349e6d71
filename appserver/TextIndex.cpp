/*
 * Stores the text recognised on a document's page and finds typed text in one patient's pages.
 * Storing joins the words into one string and keeps each word's offset, length and box; searching
 * works on a case-folded copy of that string, then uses the offsets to turn each hit into a
 * snippet and boxes. Offsets, shown text and folded text must therefore agree position for
 * position. The functions run on the caller's connection and begin no transaction, so a caller
 * that needs a page's rows to change together must open one.
 */
#include "appserver/TextIndex.h"

#include "appserver/Sql.h"

#include <QSqlQuery>
#include <algorithm>

namespace dv::appserver {

namespace {

// Every driver other than Qt's PostgreSQL one takes the SQLite path.
bool Pg(const QSqlDatabase& c)
{
    return c.driverName() == QLatin1String("QPSQL");
}

// The id of the page's row, made (waiting) when it is not there yet.
int PageRow(QSqlDatabase& c, int documentId, int page)
{
    const QString find = QStringLiteral("SELECT id FROM page_text WHERE document_id = ? AND page = ?");
    {
        QSqlQuery q = Run(c, find, {documentId, page});
        if (q.next())
            return q.value(0).toInt();
    }
    // Another connection may insert the same page after the look-up above; the conflict is then
    // ignored and the second look-up finds that row.
    Run(c, QStringLiteral("INSERT INTO page_text (document_id, page) VALUES (?, ?) ON CONFLICT DO NOTHING"),
        {documentId, page});
    QSqlQuery q = Run(c, find, {documentId, page});
    if (!q.next())
        throw SqlError("a page of recognised text could not be stored", SqlFault::Write);
    return q.value(0).toInt();
}

// A place to cut a snippet that splits no character: not inside a surrogate
// pair, not before a combining mark (Thai vowels and tone marks).
bool CutsCharacter(const QString& text, qsizetype at)
{
    if (at <= 0 || at >= text.size())
        return false;
    const QChar ch = text[at];
    return ch.isLowSurrogate() || ch.isMark();
}

QString Before(const QString& text, qsizetype pos)
{
    // Moving the cut forward only shortens the snippet, so it never exceeds kSnippetChars.
    qsizetype from = std::max<qsizetype>(0, pos - kSnippetChars);
    while (from < pos && CutsCharacter(text, from))
        ++from;
    // Start at a word where one starts near the cut.
    if (from > 0) {
        const qsizetype space = text.indexOf(QLatin1Char(' '), from);
        // Less than a third of the snippet is given up for a whole word; text without a near space
        // keeps the character cut. Were kSnippetChars 60, a space 19 on would be used, one 20 on
        // not.
        if (space >= 0 && space < pos && space - from < kSnippetChars / 3)
            from = space + 1;
    }
    return text.mid(from, pos - from);
}

QString After(const QString& text, qsizetype end)
{
    qsizetype to = std::min<qsizetype>(text.size(), end + kSnippetChars);
    while (to < text.size() && CutsCharacter(text, to))
        ++to;
    if (to < text.size()) {
        const qsizetype space = text.lastIndexOf(QLatin1Char(' '), to);
        // A space right at `end` is not used, as it would leave nothing after the hit.
        if (space > end && to - space < kSnippetChars / 3)
            to = space;
    }
    return text.mid(end, to - end);
}

// `start` and `length` count UTF-16 units in the page's stored text.
struct Word {
    int start = 0, length = 0;
    QRect box;
};

QVector<Word> PageWords(QSqlDatabase& c, int pageId)
{
    QSqlQuery& q = RunKept(
        c, QStringLiteral("SELECT start, length, x, y, width, height FROM page_words WHERE page_id = ? ORDER BY seq"),
        {pageId});
    QVector<Word> words;
    while (q.next())
        words.append({q.value(0).toInt(), q.value(1).toInt(),
                      QRect(q.value(2).toInt(), q.value(3).toInt(), q.value(4).toInt(), q.value(5).toInt())});
    q.finish();
    return words;
}

bool SameLine(const QRect& a, const QRect& b)
{
    // QRect's bottom() is top + height - 1, so this is one less than the rows shared. For heights
    // of 20 and a top of 10, a second top of 19 gives 10 and passes, 20 gives 9 and fails. Boxes
    // apart give a negative number.
    const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
    return overlap * 2 >= std::min(a.height(), b.height());
}

// The hits of `folded` in a page's folded text, as they are shown: each
// after the one before, none overlapping.
int CountHits(const QString& pageFolded, const QString& folded)
{
    int n = 0;
    // `folded` must not be empty, or the search would never move on. "aa" in "aaa" counts once.
    for (qsizetype at = pageFolded.indexOf(folded); at >= 0; at = pageFolded.indexOf(folded, at + folded.size()))
        ++n;
    return n;
}

} // namespace

bool IsThai(QChar ch)
{
    return ch.unicode() >= 0x0E01 && ch.unicode() <= 0x0E7F;
}

// Drops the spaces between Thai characters, as StorePageWords does when it joins them, so Thai
// typed with gaps still matches. FindPageText only folds its text and does not do this itself.
QString FindText(const QString& typed)
{
    const QString simple = typed.simplified();
    QString out;
    out.reserve(simple.size());
    for (qsizetype i = 0; i < simple.size(); ++i) {
        if (simple[i] == QLatin1Char(' ') && i > 0 && i + 1 < simple.size() && IsThai(simple[i - 1]) &&
            IsThai(simple[i + 1]))
            continue;
        out += simple[i];
    }
    return out;
}

QString FoldForMatch(const QString& text)
{
    // Folded unit by unit to keep the length: folding a whole string can turn "ß" into "ss", which
    // would shift every later offset.
    QString out = text;
    for (QChar& ch : out)
        ch = ch.toCaseFolded();
    return out;
}

void StorePageWords(QSqlDatabase& c, int documentId, int page, const QVector<RecognisedWord>& words)
{
    QString text;
    QVector<Word> placed;
    for (const RecognisedWord& w : words) {
        // A word is one run of characters: white space inside it would
        // break the single spaces that join the words.
        QString t = w.text.simplified();
        t.remove(QLatin1Char(' '));
        if (t.isEmpty())
            continue;
        // Thai is written without spaces between words, and recognition
        // often parts its letters: Thai after Thai on the same line is one
        // word, with one box.
        if (!placed.isEmpty() && IsThai(text.back()) && IsThai(t.front()) && SameLine(placed.back().box, w.box) &&
            w.box.left() >= placed.back().box.left()) {
            // Nothing is put between the parts, so the start stays and the longer length covers
            // both.
            Word& last = placed.back();
            last.length += int(t.size());
            last.box = last.box.united(w.box);
            text += t;
            continue;
        }
        if (!text.isEmpty())
            text += QLatin1Char(' ');
        // The start is taken after the joining space: "ab" and "cd" give "ab cd" with (0, 2) and
        // (3, 2).
        placed.append({int(text.size()), int(t.size()), w.box});
        text += t;
    }
    const int pageId = PageRow(c, documentId, page);
    // The old words hold offsets into the text being replaced, and the new ones are numbered from
    // 0 again.
    Run(c, QStringLiteral("DELETE FROM page_words WHERE page_id = ?"), {pageId});
    Run(c,
        QStringLiteral("UPDATE page_text SET state = ?, text = ?, text_fold = ?, recognised_at = ?, claimed_by = '' "
                       "WHERE id = ?"),
        {text.isEmpty() ? kPageNoText : kPageDone, text, FoldForMatch(text), NowText(), pageId});
    for (int i = 0; i < placed.size(); ++i) {
        const Word& w = placed[i];
        RunKept(c,
                QStringLiteral("INSERT INTO page_words (page_id, seq, start, length, x, y, width, height) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                {pageId, i, w.start, w.length, w.box.x(), w.box.y(), w.box.width(), w.box.height()})
            .finish();
    }
}

void MarkPageNoText(QSqlDatabase& c, int documentId, int page)
{
    // An empty list also clears text and words left from an earlier store.
    StorePageWords(c, documentId, page, {});
}

TextFound FindPageText(QSqlDatabase& c, const QString& hn, const QString& text, int clearance, int maxHits)
{
    TextFound found;
    const QString folded = FoldForMatch(text);
    if (folded.isEmpty() || maxHits <= 0)
        return found;
    const bool pg = Pg(c);
    // Counted in characters, not UTF-16 units, since a trigram index cannot find anything shorter
    // than three characters.
    const bool trigrams = folded.toUcs4().size() >= 3;
    // The patient's pages are few whatever the size of the site: they lead,
    // and the index is asked about each of them (SQLite: the FTS5 table by
    // rowid; PostgreSQL: its planner picks between the patient's rows and
    // the GIN index). Parts shorter than a trigram are matched on the
    // patient's pages alone.
    const QString columns = QStringLiteral(
        "v.id, v.hn, v.kind, v.number, v.visit_time, v.key1, v.key2, v.server_host, v.online, d.id, d.comment, "
        "d.file_name, p.id, p.page, p.text");
    // These two placeholders precede the one each branch below adds, so `values` must keep the
    // order hn, clearance, search text.
    const QString where = QStringLiteral(
        "v.hn = ? AND v.online = 1 AND d.visit_id = v.id AND d.doc_class = 1 AND d.deleted = 0 AND d.level <= ? "
        "AND p.document_id = d.id AND p.state = 'done'");
    const QString order = QStringLiteral(" ORDER BY v.visit_time DESC, v.id DESC, d.comment, d.id, p.page");
    QString sql;
    QVariantList values = {hn, clearance};
    if (!pg && trigrams) {
        // Quoted as one FTS5 string, so that words such as OR are not read as operators; a"b
        // becomes "a""b".
        QString phrase = folded;
        phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
        // SQLite keeps the tables of a CROSS JOIN in the order written, which makes the patient's
        // rows lead.
        sql = QStringLiteral("SELECT %1 FROM visits v CROSS JOIN documents d CROSS JOIN page_text p CROSS JOIN "
                             "page_text_fts WHERE %2 AND page_text_fts.rowid = p.id AND page_text_fts MATCH ?")
                  .arg(columns, where);
        values << QLatin1Char('"') + phrase + QLatin1Char('"');
    } else {
        sql = QStringLiteral("SELECT %1 FROM visits v CROSS JOIN documents d CROSS JOIN page_text p WHERE %2 AND "
                             "p.text_fold LIKE ? ESCAPE '\\'")
                  .arg(columns, where);
        values << QLatin1Char('%') + LikeEscaped(folded) + QLatin1Char('%');
    }
    // Commas mean the same join. The typed text is bound, not part of `sql`, so the replacement
    // cannot alter it.
    if (pg)
        sql.replace(QLatin1String(" CROSS JOIN "), QLatin1String(", "));
    QSqlQuery& q = RunKept(c, sql + order, values);
    struct Page {
        TextMatch base;
        int pageId = 0;
        QString text;
    };
    QVector<Page> pages;
    int hitCount = 0;
    // Reading goes on until one hit more than maxHits is counted, which lets the loop below tell a
    // full result from a truncated one. With maxHits 10, pages of 6 and 4 hits do not stop it.
    while (q.next() && hitCount <= maxHits) {
        Page p;
        p.base.visit = ReadVisit(q);
        // Columns 0 to 8 belong to the visit; these numbers follow the order in `columns`.
        p.base.documentId = q.value(9).toInt();
        p.base.documentName = q.value(10).toString();
        p.base.fileName = q.value(11).toString();
        p.pageId = q.value(12).toInt();
        p.base.page = q.value(13).toInt();
        p.text = q.value(14).toString();
        hitCount += CountHits(FoldForMatch(p.text), folded);
        pages.append(std::move(p));
    }
    q.finish();

    for (const Page& p : pages) {
        const QString pageFolded = FoldForMatch(p.text);
        QVector<Word> words;
        for (qsizetype at = pageFolded.indexOf(folded); at >= 0; at = pageFolded.indexOf(folded, at + folded.size())) {
            // Checked only when a further hit exists, so exactly maxHits hits leave `truncated`
            // false.
            if (found.hits.size() >= maxHits) {
                found.truncated = true;
                return found;
            }
            if (words.isEmpty())
                words = PageWords(c, p.pageId);
            TextMatch m = p.base;
            const qsizetype end = at + folded.size();
            m.before = Before(p.text, at);
            m.hit = p.text.mid(at, end - at);
            m.after = After(p.text, end);
            // Any overlap counts, and the whole box is taken. In "ab cd", the hit "b c" spans 1 to
            // 4 and takes both words; "ab" spans 0 to 2 and takes the first.
            for (const Word& w : words)
                if (w.start < end && w.start + w.length > at)
                    m.boxes.append(w.box);
            found.hits.append(std::move(m));
        }
    }
    return found;
}

bool CompactTextIndex(QSqlDatabase& c)
{
    if (Pg(c))
        return false;
    // total_changes() runs from the opening of the connection, so only the difference between two
    // readings tells what the merge did.
    auto changes = [&] {
        QSqlQuery q = Run(c, QStringLiteral("SELECT total_changes()"));
        return q.next() ? q.value(0).toLongLong() : 0;
    };
    const qint64 before = changes();
    // Negative: segments of every level are merged, towards one.
    Run(c, QStringLiteral("INSERT INTO page_text_fts (page_text_fts, rank) VALUES ('merge', -64)"));
    // The INSERT itself counts as one change, so two or more mean that segments were merged and
    // another call may find more to do.
    return changes() - before >= 2;
}

int PagesWaiting(QSqlDatabase& c, const QString& hn, int clearance)
{
    // Waiting pages are not searched, so this tells how many the patient's results may lack,
    // within the same clearance.
    QSqlQuery& q = RunKept(c,
                           QStringLiteral("SELECT COUNT(*) FROM visits v JOIN documents d ON d.visit_id = v.id JOIN "
                                          "page_text p ON p.document_id = d.id WHERE v.hn = ? AND d.doc_class = 1 AND "
                                          "d.deleted = 0 AND d.level <= ? AND p.state = 'waiting'"),
                           {hn, clearance});
    const int n = q.next() ? q.value(0).toInt() : 0;
    q.finish();
    return n;
}

} // namespace dv::appserver
