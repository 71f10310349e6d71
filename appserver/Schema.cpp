#include "appserver/Schema.h"

#include "appserver/Log.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QStringList>
#include <functional>
#include <vector>

namespace dv::appserver {

namespace {

struct Step {
    int version;
    const char* what;
    // The statements of the step for PostgreSQL (true) or SQLite (false).
    std::function<QStringList(bool pg)> statements;
};

QStringList FirstLayout(bool pg)
{
    const QString id = pg ? QStringLiteral("SERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    // Times are "yyyy-MM-ddTHH:mm:ss" text, compared byte-wise.
    const QString timeText = pg ? QStringLiteral("TEXT COLLATE \"C\"") : QStringLiteral("TEXT");
    // IF NOT EXISTS: databases made before the steps were numbered took this
    // layout without recording it.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS patients (hn TEXT PRIMARY KEY, name TEXT NOT NULL, "
                       "name_fold TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS patients_name ON patients (name_fold)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS visits (id %1, hn TEXT NOT NULL REFERENCES patients (hn), "
                       "kind INTEGER NOT NULL, number TEXT NOT NULL, visit_time %2 NOT NULL, "
                       "key1 TEXT NOT NULL UNIQUE, key2 TEXT NOT NULL, server_host TEXT NOT NULL DEFAULT '', "
                       "online INTEGER NOT NULL DEFAULT 1)")
            .arg(id, timeText),
        QStringLiteral("CREATE INDEX IF NOT EXISTS visits_hn_time ON visits (hn, visit_time)"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS visits_hn_number ON visits (hn, kind, number)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS visits_time ON visits (visit_time)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS documents (id %1, visit_id INTEGER NOT NULL REFERENCES visits (id), "
                       "doc_class INTEGER NOT NULL, comment TEXT NOT NULL, file_name TEXT NOT NULL UNIQUE, "
                       "level INTEGER NOT NULL, type INTEGER NOT NULL, source INTEGER NOT NULL, "
                       "size BIGINT NOT NULL, sha256 TEXT NOT NULL, added_by TEXT NOT NULL, added_at %2 NOT NULL, "
                       "deleted INTEGER NOT NULL DEFAULT 0, deleted_by TEXT, deleted_at %2)")
            .arg(id, timeText),
        QStringLiteral("CREATE INDEX IF NOT EXISTS documents_visit ON documents (visit_id, doc_class)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS accounts (id %1, name TEXT NOT NULL UNIQUE, hash TEXT NOT NULL, "
                       "description TEXT NOT NULL DEFAULT '', can_search INTEGER NOT NULL DEFAULT 0, "
                       "can_add INTEGER NOT NULL DEFAULT 0, clearance INTEGER NOT NULL DEFAULT 1, "
                       "disabled INTEGER NOT NULL DEFAULT 0)")
            .arg(id),
        QStringLiteral("CREATE TABLE IF NOT EXISTS offline_requests (id %1, visit_id INTEGER NOT NULL REFERENCES "
                       "visits (id), account TEXT NOT NULL, requested_at %2 NOT NULL, due_at %2 NOT NULL, "
                       "state TEXT NOT NULL)")
            .arg(id, timeText),
        QStringLiteral("CREATE INDEX IF NOT EXISTS offline_state ON offline_requests (state, due_at)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit (id %1, at %2 NOT NULL, account TEXT NOT NULL, "
                       "peer TEXT NOT NULL, action TEXT NOT NULL, hn TEXT NOT NULL DEFAULT '', "
                       "visit_id INTEGER NOT NULL DEFAULT 0, detail TEXT NOT NULL DEFAULT '')")
            .arg(id, timeText),
        QStringLiteral("CREATE INDEX IF NOT EXISTS audit_hn ON audit (hn, at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS audit_account ON audit (account, at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS audit_at ON audit (at)"),
    };
}

// Indexes for the search by part of a name, so that it does not read the
// whole table: trigrams of the folded name (SQLite's FTS5 trigram tokenizer,
// PostgreSQL's pg_trgm with GIN) for parts of three characters or more, and
// the names in their listed order for shorter parts.
QStringList NameSearchIndexes(bool pg)
{
    if (pg)
        return {
            // The extension goes to the public schema where there is one, so
            // that it outlives any one site's schema; the index names the
            // operator class by the schema the extension is in.
            QStringLiteral("DO $$ DECLARE s text; BEGIN "
                           "IF EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'public') THEN "
                           "CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA public; "
                           "ELSE CREATE EXTENSION IF NOT EXISTS pg_trgm; END IF; "
                           "SELECT n.nspname INTO s FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace "
                           "WHERE e.extname = 'pg_trgm'; "
                           "EXECUTE format('CREATE INDEX IF NOT EXISTS patients_name_trgm ON patients USING gin "
                           "(name_fold %I.gin_trgm_ops)', s); "
                           "END $$"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS patients_order ON patients (name, hn)"),
        };
    return {
        // External content: the index reads the names from patients, kept in
        // step by the triggers.
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS patients_fts USING fts5(name_fold, content='patients', "
                       "content_rowid='rowid', tokenize='trigram case_sensitive 1')"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS patients_fts_insert AFTER INSERT ON patients BEGIN "
                       "INSERT INTO patients_fts (rowid, name_fold) VALUES (new.rowid, new.name_fold); END"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS patients_fts_delete AFTER DELETE ON patients BEGIN "
                       "INSERT INTO patients_fts (patients_fts, rowid, name_fold) "
                       "VALUES ('delete', old.rowid, old.name_fold); END"),
        QStringLiteral("CREATE TRIGGER IF NOT EXISTS patients_fts_update AFTER UPDATE OF name_fold ON patients BEGIN "
                       "INSERT INTO patients_fts (patients_fts, rowid, name_fold) "
                       "VALUES ('delete', old.rowid, old.name_fold); "
                       "INSERT INTO patients_fts (rowid, name_fold) VALUES (new.rowid, new.name_fold); END"),
        QStringLiteral("INSERT INTO patients_fts (patients_fts) VALUES ('rebuild')"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS patients_order ON patients (name, hn, name_fold)"),
    };
}

// Indexes for a part of two characters, which no trigram holds: on
// PostgreSQL a GIN index of each name's pairs of characters; on SQLite the
// trigram index's own list of terms (the terms that begin with the pair)
// and an index of the name's last two characters.
QStringList NamePairIndexes(bool pg)
{
    if (pg)
        return {
            QStringLiteral("CREATE OR REPLACE FUNCTION name_pairs(t text) RETURNS text[] LANGUAGE sql IMMUTABLE "
                           "STRICT PARALLEL SAFE AS $$ SELECT coalesce(array_agg(DISTINCT substr(t, i, 2)), "
                           "'{}'::text[]) FROM generate_series(1, length(t) - 1) AS i $$"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS patients_name_pairs ON patients USING gin "
                           "(name_pairs(name_fold))"),
        };
    return {
        QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS patients_fts_terms USING fts5vocab(patients_fts, 'row')"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS patients_tail ON patients (substr(name_fold, -2))"),
    };
}

// The names in their listed order once for each kind of writing: those
// holding a Thai letter, and those holding any other character but a space.
// A part with a Thai letter is only in the first, any other part only in the
// second, so a walk for a part reads only names that could hold it (the
// Latin names, which all sort before the Thai ones, are not read for a Thai
// part). The indexes carry every column the search returns.
QStringList NameScriptIndexes(bool pg)
{
    QStringList statements;
    for (const bool thai : {true, false}) {
        const QString where = NameScriptCondition(pg, thai);
        const QString name = thai ? QStringLiteral("patients_order_thai") : QStringLiteral("patients_order_other");
        statements << (pg ? QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON patients (name, hn) INCLUDE (name_fold, "
                                           "birth_date, sex) WHERE %2")
                          : QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON patients (name, hn, name_fold, "
                                           "birth_date, sex) WHERE %2"))
                          .arg(name, where);
    }
    return statements;
}

// Recognised text of image pages and the per-user marks of opened visits.
// Every image document is queued with its first page (a trigger does it for
// each new one, whoever inserts it); recognising a page finds the file's
// further pages and queues them. The page's words are joined into one text,
// folded for matching, and indexed by trigrams (SQLite's FTS5 trigram
// tokenizer, PostgreSQL's pg_trgm with GIN), which need no Thai word breaks.
QStringList PageTextLayout(bool pg)
{
    const QString id = pg ? QStringLiteral("SERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    const QString timeText = pg ? QStringLiteral("TEXT COLLATE \"C\"") : QStringLiteral("TEXT");
    QStringList out = {
        // state: 'waiting', 'done' or 'no text'; attempts counts the claims,
        // so a page that brings its recogniser down is given up, not retried
        // for ever. claimed_by names the server working on it.
        QStringLiteral("CREATE TABLE page_text (id %1, document_id INTEGER NOT NULL REFERENCES documents (id), "
                       "page INTEGER NOT NULL, state TEXT NOT NULL DEFAULT 'waiting', "
                       "attempts INTEGER NOT NULL DEFAULT 0, claimed_by TEXT NOT NULL DEFAULT '', claimed_at %2, "
                       "recognised_at %2, text TEXT NOT NULL DEFAULT '', text_fold TEXT NOT NULL DEFAULT '', "
                       "UNIQUE (document_id, page))")
            .arg(id, timeText),
        QStringLiteral("CREATE INDEX page_text_waiting ON page_text (id) WHERE state = 'waiting'"),
        // One row per recognised word: where it stands in the page's text
        // and its box in pixels of the stored image.
        QStringLiteral("CREATE TABLE page_words (page_id INTEGER NOT NULL REFERENCES page_text (id), "
                       "seq INTEGER NOT NULL, start INTEGER NOT NULL, length INTEGER NOT NULL, x INTEGER NOT NULL, "
                       "y INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
                       "PRIMARY KEY (page_id, seq))"),
        // When each account last opened each visit, and the newest document
        // of the visit then.
        QStringLiteral("CREATE TABLE visit_opened (account_id INTEGER NOT NULL, visit_id INTEGER NOT NULL REFERENCES "
                       "visits (id), opened_at %1 NOT NULL, seen_through INTEGER NOT NULL, "
                       "PRIMARY KEY (account_id, visit_id))")
            .arg(timeText),
    };
    if (pg) {
        out << QStringLiteral("DO $$ DECLARE s text; BEGIN "
                              "IF EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'public') THEN "
                              "CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA public; "
                              "ELSE CREATE EXTENSION IF NOT EXISTS pg_trgm; END IF; "
                              "SELECT n.nspname INTO s FROM pg_extension e JOIN pg_namespace n ON n.oid = "
                              "e.extnamespace WHERE e.extname = 'pg_trgm'; "
                              "EXECUTE format('CREATE INDEX page_text_trgm ON page_text USING gin "
                              "(text_fold %I.gin_trgm_ops)', s); "
                              "END $$")
            << QStringLiteral("CREATE FUNCTION queue_page_text() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                              "IF NEW.doc_class = 1 THEN INSERT INTO page_text (document_id, page) VALUES (NEW.id, 1) "
                              "ON CONFLICT DO NOTHING; END IF; RETURN NEW; END $$")
            << QStringLiteral("CREATE TRIGGER documents_queue_text AFTER INSERT ON documents FOR EACH ROW "
                              "EXECUTE FUNCTION queue_page_text()");
    } else {
        out << QStringLiteral("CREATE VIRTUAL TABLE page_text_fts USING fts5(text_fold, content='page_text', "
                              "content_rowid='id', tokenize='trigram case_sensitive 1')")
            << QStringLiteral("CREATE TRIGGER page_text_fts_insert AFTER INSERT ON page_text BEGIN "
                              "INSERT INTO page_text_fts (rowid, text_fold) VALUES (new.id, new.text_fold); END")
            << QStringLiteral("CREATE TRIGGER page_text_fts_delete AFTER DELETE ON page_text BEGIN "
                              "INSERT INTO page_text_fts (page_text_fts, rowid, text_fold) "
                              "VALUES ('delete', old.id, old.text_fold); END")
            << QStringLiteral("CREATE TRIGGER page_text_fts_update AFTER UPDATE OF text_fold ON page_text BEGIN "
                              "INSERT INTO page_text_fts (page_text_fts, rowid, text_fold) "
                              "VALUES ('delete', old.id, old.text_fold); "
                              "INSERT INTO page_text_fts (rowid, text_fold) VALUES (new.id, new.text_fold); END")
            << QStringLiteral("CREATE TRIGGER documents_queue_text AFTER INSERT ON documents WHEN new.doc_class = 1 "
                              "BEGIN INSERT OR IGNORE INTO page_text (document_id, page) VALUES (new.id, 1); END");
    }
    // The image documents already there wait for their turn too.
    out << QStringLiteral("INSERT INTO page_text (document_id, page) SELECT id, 1 FROM documents WHERE doc_class = 1");
    return out;
}

// Open sessions: the SHA-256 of the token, never the token, and the last use
// in UTC whole seconds ("yyyy-MM-ddTHH:mm:ss", compared byte-wise).
QStringList SessionTable(bool pg)
{
    const QString timeText = pg ? QStringLiteral("TEXT COLLATE \"C\"") : QStringLiteral("TEXT");
    return {
        QStringLiteral("CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, account_id INTEGER NOT NULL, "
                       "account_name TEXT NOT NULL, class_name TEXT NOT NULL, last_used %1 NOT NULL)")
            .arg(timeText),
        QStringLiteral("CREATE INDEX sessions_account ON sessions (account_id)"),
        QStringLiteral("CREATE INDEX sessions_last_used ON sessions (last_used)"),
    };
}

// Append new steps at the end with the next number; never change a step
// that has shipped.
const std::vector<Step>& Steps()
{
    static const std::vector<Step> steps = {
        {1, "patients, visits, documents, accounts, off-line requests, audit", FirstLayout},
        {2, "index of documents by time added (verify --since)",
         [](bool) { return QStringList{QStringLiteral("CREATE INDEX documents_added ON documents (added_at)")}; }},
        {3, "indexes for the search by part of a name", NameSearchIndexes},
        {4, "patients' date of birth and sex (telling namesakes apart)",
         [](bool) {
             return QStringList{
                 QStringLiteral("ALTER TABLE patients ADD COLUMN birth_date TEXT NOT NULL DEFAULT ''"),
                 QStringLiteral("ALTER TABLE patients ADD COLUMN sex INTEGER NOT NULL DEFAULT 0"),
             };
         }},
        {5, "sessions kept by the database (any server of the site takes any session)", SessionTable},
        {6, "recognised text of image pages, marks of opened visits", PageTextLayout},
        {7, "indexes for the search by two characters of a name", NamePairIndexes},
        {8, "names in their listed order by kind of writing (Thai, other)", NameScriptIndexes},
    };
    return steps;
}

const QString kSchemaKey = QStringLiteral("schema");

int RecordedVersion(QSqlDatabase& c, bool pg)
{
    const QString exists = pg ? QStringLiteral("SELECT 1 FROM information_schema.tables WHERE table_name = 'meta' "
                                               "AND table_schema = current_schema()")
                              : QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
    QSqlQuery probe = Run(c, exists);
    if (!probe.next())
        return 0;
    probe.finish();
    QSqlQuery q = Run(c, QStringLiteral("SELECT value FROM meta WHERE name = ?"), {kSchemaKey});
    if (!q.next())
        return 0;
    bool ok = false;
    const int v = q.value(0).toString().toInt(&ok);
    if (!ok || v < 0)
        throw SqlError("the database records no valid schema version (meta.schema = '" +
                       q.value(0).toString().toStdString() + "')");
    return v;
}

void RefuseNewer(int version)
{
    if (version > CurrentSchemaVersion())
        throw SqlError(QStringLiteral("the database has schema version %1, newer than this docserver's %2; "
                                      "install the docserver that made it")
                           .arg(version)
                           .arg(CurrentSchemaVersion())
                           .toStdString());
}

} // namespace

int CurrentSchemaVersion()
{
    return Steps().back().version;
}

QString SchemaStepDescription(int version)
{
    for (const Step& s : Steps())
        if (s.version == version)
            return QString::fromUtf8(s.what);
    return {};
}

int SchemaVersion(const Database& db)
{
    QSqlDatabase c = ThreadConnection(db);
    return RecordedVersion(c, IsPostgres(db));
}

void EnsureSchema(const Database& db)
{
    QSqlDatabase c = ThreadConnection(db);
    const bool pg = IsPostgres(db);
    // The common case, a database already up to date, takes no write lock.
    const int found = RecordedVersion(c, pg);
    RefuseNewer(found);
    if (found == CurrentSchemaVersion())
        return;
    for (const Step& step : Steps()) {
        Transaction t(c);
        // One migrating process at a time: SQLite's BEGIN IMMEDIATE holds the
        // write lock already; PostgreSQL takes a lock for the transaction.
        if (pg)
            Run(c, QStringLiteral("SELECT pg_advisory_xact_lock(735001)"));
        Run(c, QStringLiteral("CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)"));
        const int version = RecordedVersion(c, pg);
        RefuseNewer(version);
        if (step.version <= version)
            continue;
        for (const QString& sql : step.statements(pg))
            Run(c, sql);
        Run(c, QStringLiteral("DELETE FROM meta WHERE name = ?"), {kSchemaKey});
        Run(c, QStringLiteral("INSERT INTO meta (name, value) VALUES (?, ?)"),
            {kSchemaKey, QString::number(step.version)});
        t.Commit();
        // A new database takes every step: worth a line only when debugging.
        Log(found > 0 ? LogLevel::Info : LogLevel::Debug, "schema-step",
            {{"version", QString::number(step.version)}, {"what", QString::fromUtf8(step.what)}});
    }
}

} // namespace dv::appserver
