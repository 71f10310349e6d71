#pragma once

// Backups of a site: every database (SQLite through its online backup, so
// while the server runs; PostgreSQL with pg_dump in one snapshot) and the
// document files that snapshot names, with a MANIFEST written last:
//
//   DIR/MANIFEST                  what is in the backup, digests included
//   DIR/<db>/database.sqlite      or database.pgdump (pg_dump's custom format)
//   DIR/<db>/content/<file>       files of on-line visits
//   DIR/<db>/archive/<file>       files of off-line visits
//
// <db> is the configuration's group name without "db." ("main"). A folder
// without MANIFEST is an interrupted backup and is never restored.

#include "appserver/ServerMain.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace dv::appserver {

struct BackupDatabase {
    QString name;   // "main"
    QString driver; // QSQLITE or QPSQL
    QString file;   // relative to the backup folder
    qint64 size = 0;
    QString sha256;
    QString pgSchema; // PostgreSQL: the schema the tables were in
};

struct BackupFile {
    QString database; // BackupDatabase::name
    QString store;    // "content" or "archive"
    QString name;     // the document's file name
    qint64 size = 0;
    QString sha256;
    QString Path() const { return database + QLatin1Char('/') + store + QLatin1Char('/') + name; }
};

struct BackupManifest {
    QString created;
    int schema = 0;
    QList<BackupDatabase> databases;
    QList<BackupFile> files;
};

struct BackupSummary {
    int databases = 0;
    int files = 0;
    qint64 bytes = 0;
    QStringList warnings; // files missing or changed in the store (backed up as found, or left out)
};

// The name a database has in a backup.
QString BackupName(const Database& db);

// Writes a backup of every database of `config` into `dir`, which must be
// absent or empty. Throws std::runtime_error with the reason (a full disk
// among them); what was written stays without a MANIFEST.
BackupSummary BackupSite(const ServerConfig& config, const QString& dir);

// Reads DIR/MANIFEST. Throws std::runtime_error when there is none (an
// interrupted backup) or it cannot be read.
BackupManifest ReadBackupManifest(const QString& dir);

struct RestoreSummary {
    int databases = 0;
    int files = 0;
};

// Puts a backup back into the databases and stores of `config`, each of
// which must be empty (the server stopped). Every file of the backup is
// checked against its digest first. Throws std::runtime_error.
RestoreSummary RestoreSite(const ServerConfig& config, const QString& dir);

// The distinct databases of a configuration, in class-name order.
QList<Database> DistinctDatabases(const ServerConfig& config);

} // namespace dv::appserver
