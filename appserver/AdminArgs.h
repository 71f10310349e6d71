#pragma once

// What the docserver commands share: the parsed command line, the
// configuration it names, and standard output and error.

#include "appserver/ServerMain.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <stdexcept>

namespace dv::appserver {

// A command line that cannot be run; the usage follows the message.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parsed command line: positional words and --options.
struct Args {
    QStringList words;
    QMap<QString, QString> options; // value "" for flags
    bool Has(const QString& o) const { return options.contains(o); }
    QString Value(const QString& o) const { return options.value(o); }
};

// --config FILE, --data DIR, or the workstation's own data folder.
ServerConfig LoadConfig(const Args& a);

// The database an admin command works on (--class, or the first).
Database ChosenDatabase(const ServerConfig& config, const Args& a);

QTextStream& Out();
void Err(const QString& text); // "docserver: text" on standard error

// Admin commands in files of their own; each returns the exit status.
int CheckCommand(const Args& a);
int BackupCommand(const Args& a);
int RestoreCommand(const Args& a);
int VerifyCommand(const Args& a);

} // namespace dv::appserver
