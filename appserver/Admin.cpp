/*
 * Runs the docserver command line. RunCommand parses the arguments into words and options, picks a
 * function by the first word and turns its result, or the exception it throws, into the exit
 * status. The account, archive, audit and restore commands share one path: load the configuration,
 * choose and prepare one database, open this thread's connection to it, then work and print
 * through Out and Err. Serve differs: it starts the server and then stays in a signal loop until
 * told to stop. Changes to existing accounts and restored documents are committed together with
 * their audit entry.
 */
#include "appserver/Admin.h"

#include "appserver/AdminArgs.h"
#include "appserver/AuditFormat.h"
#include "appserver/ConfigCheck.h"
#include "appserver/ConfigFile.h"
#include "appserver/ContentStore.h"
#include "appserver/Demo.h"
#include "appserver/Log.h"
#include "appserver/Passwords.h"
#include "appserver/RecognizerProcess.h"
#include "appserver/ServerMain.h"
#include "appserver/Service.h"
#include "appserver/Sessions.h"
#include "appserver/Site.h"
#include "appserver/Sql.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <unistd.h>

namespace dv::appserver {

namespace {

// Printed on standard output for --help and on standard error after a UsageError. The text does
// not drive parsing: a new option must also go into one of the two lists in Parse, or it is
// refused as unknown.
const char kUsage[] = "usage: docserver COMMAND [--config FILE | --data DIR] [--class NAME] ...\n"
                      "\n"
                      "  serve [--listen HOST:PORT] [--log-level debug|info|warning|error]\n"
                      "                              run the document server until SIGTERM; SIGHUP takes\n"
                      "                              up a renewed TLS certificate (a data folder:\n"
                      "                              127.0.0.1:50735 unless --listen)\n"
                      "  init                        create or migrate the database and stores\n"
                      "  user add NAME [--search] [--add-documents] [--clearance 1-3] [--description TEXT]\n"
                      "  user passwd NAME            set a new password (read from the terminal or stdin)\n"
                      "  user disable NAME | user enable NAME\n"
                      "  user list\n"
                      "  archive --before YYYY-MM-DD take visits before the date off-line\n"
                      "  audit [--hn HN] [--account NAME] [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
                      "        [--format text|csv|json]\n"
                      "  restore-deleted [--list] [FILE_NAME ...]\n"
                      "  demo --data DIR [--patients N]  fill an empty database with a demo site\n"
                      "  check                       say what is wrong with the configuration\n"
                      "  backup --to DIR             copy every database and document file (while serving)\n"
                      "  restore --from DIR          put a backup back into an empty site\n"
                      "  verify [--hn HN] [--since YYYY-MM-DD] [--repair-from DIR]\n"
                      "                              re-read every stored file and compare its digest\n"
                      "\n"
                      "Without --config or --data the workstation's own data folder is used\n"
                      "(${XDG_DATA_HOME:-~/.local/share}/Tormel/docviewer).\n";

// Sorts the arguments in one pass. For example, "user add anna --clearance 2 --search" gives the
// words user, add, anna and the options --clearance = "2" and --search = "". Options may stand
// anywhere among the words, and a repeated one keeps its last value. No check is made here that an
// option suits the command. The form --name=value is not known and ends in "unknown option".
Args Parse(const QStringList& args)
{
    static const QStringList withValue = {
        QStringLiteral("--config"),      QStringLiteral("--data"),        QStringLiteral("--class"),
        QStringLiteral("--clearance"),   QStringLiteral("--description"), QStringLiteral("--before"),
        QStringLiteral("--hn"),          QStringLiteral("--account"),     QStringLiteral("--from"),
        QStringLiteral("--to"),          QStringLiteral("--patients"),    QStringLiteral("--listen"),
        QStringLiteral("--log-level"),   QStringLiteral("--to"),          QStringLiteral("--since"),
        QStringLiteral("--repair-from"), QStringLiteral("--format")};
    static const QStringList flags = {QStringLiteral("--search"), QStringLiteral("--add-documents"),
                                      QStringLiteral("--list"), QStringLiteral("--help"), QStringLiteral("--version")};
    Args a;
    for (int i = 0; i < args.size(); ++i) {
        const QString& w = args[i];
        if (w.startsWith(QLatin1String("--"))) {
            if (withValue.contains(w)) {
                if (i + 1 >= args.size())
                    throw UsageError(w.toStdString() + " needs a value");
                // The index moves on with the value, so the next round does not see it as a word.
                // The value is taken as it stands, even if it begins with two dashes.
                a.options.insert(w, args[++i]);
            } else if (flags.contains(w)) {
                a.options.insert(w, QString());
            } else if (w == QLatin1String("--password")) {
                // Arguments can be seen in process listings and shell history, so this option has
                // its own message that says where the password is read instead.
                throw UsageError("passwords are never taken from the command line; they are read from the "
                                 "terminal or standard input");
            } else {
                throw UsageError("unknown option " + w.toStdString());
            }
        } else {
            a.words << w;
        }
    }
    return a;
}

// The same, with its schema and stores made ready.
Database AdminDatabase(const ServerConfig& config, const Args& a)
{
    const Database db = ChosenDatabase(config, a);
    // Must come before the caller opens a connection and queries tables, as a site may not have
    // been initialised yet. The demo command uses ChosenDatabase directly, without this step.
    PrepareDatabase(db);
    return db;
}

// One line from the terminal without echo, or from standard input.
QString ReadSecret(const QString& prompt)
{
    // The prompt and the echo switch apply only to a terminal; with piped input nothing is printed
    // and no terminal setting is touched. The prompt goes to standard error, which keeps standard
    // output for results.
    const bool tty = ::isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        std::cerr << prompt.toStdString() << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        // Only echo is switched off in the copy. The other modes stay as they were, and the
        // untouched original in saved is what gets put back after reading.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    // The result is kept rather than acted on at once, so that echo is restored before a failed
    // read throws. A last line without a newline still counts as read; only input that ends before
    // any character fails.
    const bool got = bool(std::getline(std::cin, line));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed either, so the cursor is moved to a new line here.
        std::cerr << std::endl;
    }
    if (!got)
        throw std::runtime_error("no password given on standard input");
    // getline removes the newline but leaves the carriage return of input with CRLF line ends,
    // which would otherwise become part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromStdString(line);
}

// Gets a new password for "user add" and "user passwd" and throws if it is refused, so callers can
// hash the result directly. An empty line is read as an empty password and left to the length
// check.
QString NewPasswordFromUser(const ServerConfig& config)
{
    const QString pw = ReadSecret(QStringLiteral("New password: "));
    // Asked twice only on a terminal, where typing is unseen. Piped input needs a single line: the
    // first test stops the second read.
    if (::isatty(STDIN_FILENO) && ReadSecret(QStringLiteral("Repeat it: ")) != pw)
        throw std::runtime_error("the two passwords differ");
    // Counts Unicode code points, not QString's UTF-16 units: an emoji outside the basic plane
    // takes two units but counts as one character.
    if (pw.toUcs4().size() < config.minPasswordLength)
        throw std::runtime_error(QStringLiteral("the password must have at least %1 characters")
                                     .arg(config.minPasswordLength)
                                     .toStdString());
    return pw;
}

// Returns the trimmed word at the index, where word 0 is the command itself. A missing word reads
// as an empty string, so it gets the same usage error as a blank one.
QString NeedName(const Args& a, int index)
{
    const QString name = a.words.value(index).trimmed();
    if (name.isEmpty())
        throw UsageError("an account name is needed");
    if (name.size() > 64)
        throw std::runtime_error("account names have at most 64 characters");
    return name;
}

// Runs the server in the foreground. The order matters: settings are final before CheckConfig sees
// them, signals are blocked before StartServer, and systemd hears READY only after the server has
// started. Returns 1 if the configuration has problems or the start fails, and 0 after an ordinary
// stop.
int Serve(const Args& a)
{
    if (a.Has(QStringLiteral("--log-level"))) {
        LogLevel level = LogLevel::Info;
        if (!ParseLogLevel(a.Value(QStringLiteral("--log-level")), &level))
            throw UsageError("--log-level must be debug, info, warning or error");
        SetLogLevel(level);
    }
    InstallLogMessageHandler();
    ServerConfig config = LoadConfig(a);
    // Pages are recognised in child processes of this very program: the
    // running file, even after a package upgrade has replaced it on disk.
    config.recognizerProgram = QStringLiteral("/proc/self/exe");
    // A data folder is served on this machine's loopback unless told otherwise.
    if (!a.Has(QStringLiteral("--config")))
        config.listenAddress = QStringLiteral("127.0.0.1:%1").arg(kDefaultPort);
    // Comes last so that --listen wins over both the configuration file's address and the loopback
    // default.
    if (a.Has(QStringLiteral("--listen")))
        config.listenAddress = a.Value(QStringLiteral("--listen"));
    const ConfigFindings findings = CheckConfig(config);
    // All problems are logged before giving up, so one attempt shows the whole list.
    for (const QString& problem : findings.problems)
        Log(LogLevel::Error, "config-problem", {{"problem", problem}});
    if (!findings.problems.isEmpty())
        return 1;
    // Block the stop and reload signals here, before any thread starts, so
    // every thread inherits the mask and only sigwait below sees them.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    std::unique_ptr<RunningServer> server;
    try {
        server = StartServer(config);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "start-failed", {{"reason", QString::fromUtf8(e.what())}});
        return 1;
    }
    // The address with the port it got (port 0 asks the system for a free one).
    QString address = config.listenAddress;
    if (server->Port() > 0)
        address = address.left(address.lastIndexOf(QLatin1Char(':')) + 1) + QString::number(server->Port());
    Log(LogLevel::Info, "serving",
        {{"classes", config.classes.keys().join(QLatin1Char(','))},
         {"listen", address.isEmpty() ? QStringLiteral("none") : address},
         {"port", QString::number(server->Port())},
         {"tls", config.tlsCertFile.isEmpty() ? QStringLiteral("no") : QStringLiteral("yes")}});
    // Tells systemd that start-up is complete; sd_notify does nothing when the process was not
    // started with a notification socket.
    sd_notify(0, "READY=1");
    for (;;) {
        int sig = 0;
        sigwait(&handled, &sig);
        // Of the three signals in the set, SIGTERM and SIGINT leave the loop, while SIGHUP goes on
        // to the certificate reload.
        if (sig != SIGHUP)
            break;
        sd_notify(0, "RELOADING=1");
        try {
            server->ReloadTls();
            Log(LogLevel::Info, "tls-reloaded", {{"cert", config.tlsCertFile}});
        } catch (const std::exception& e) {
            // A failed reload is logged and the loop goes on, so a bad certificate file does not
            // end the process. READY=1 follows in both cases, because systemd was told that a
            // reload had begun.
            Log(LogLevel::Error, "tls-reload-failed", {{"reason", QString::fromUtf8(e.what())}});
        }
        sd_notify(0, "READY=1");
    }
    sd_notify(0, "STOPPING=1");
    Log(LogLevel::Info, "stopping");
    server->Stop();
    Log(LogLevel::Info, "stopped");
    // Everything is stopped and closed; the process ends without destroying
    // the server object, whose destructor can wait for gRPC's own threads.
    server.release();
    return 0;
}

// Prepares each configured class in turn; --class has no effect here.
int Init(const Args& a)
{
    const ServerConfig config = LoadConfig(a);
    QStringList done;
    for (auto it = config.classes.constBegin(); it != config.classes.constEnd(); ++it)
        PrepareDatabase(*it);
    Out() << "initialised " << config.classes.keys().join(QStringLiteral(", ")) << Qt::endl;
    return 0;
}

// Handles the "user" verbs. Word 1 is the verb and word 2 the account name. "list" is answered
// before a name is asked for, "add" needs the name to be free, and the verbs after it need an
// existing account.
int User(const Args& a)
{
    const ServerConfig config = LoadConfig(a);
    const Database db = AdminDatabase(config, a);
    QSqlDatabase c = ThreadConnection(db);
    const QString verb = a.words.value(1);
    if (verb == QLatin1String("list")) {
        for (const AccountRecord& r : Accounts(c))
            Out() << r.name << '\t' << RightsText(r) << '\t' << r.description << Qt::endl;
        return 0;
    }
    const QString name = NeedName(a, 2);
    auto account = AccountByName(c, name);
    if (verb == QLatin1String("add")) {
        if (account)
            throw std::runtime_error("account " + name.toStdString() + " exists already");
        AccountRecord r;
        r.name = name;
        r.canSearch = a.Has(QStringLiteral("--search"));
        r.canAdd = a.Has(QStringLiteral("--add-documents"));
        r.description = a.Value(QStringLiteral("--description"));
        bool ok = true;
        // Without the option the clearance is 1. Text that is no number clears ok, and a number
        // outside 1 to 3 is caught by the range test, both before a password is asked for.
        r.clearance = a.Has(QStringLiteral("--clearance")) ? a.Value(QStringLiteral("--clearance")).toInt(&ok) : 1;
        if (!ok || r.clearance < 1 || r.clearance > 3)
            throw UsageError("--clearance must be 1, 2 or 3");
        // Prompting and hashing are done before the transaction begins, so none is held open while
        // someone types.
        r.hash = HashPassword(NewPasswordFromUser(config));
        Transaction t(c);
        InsertAccount(c, r);
        t.Commit();
        Out() << "added " << name << ": " << RightsText(r) << Qt::endl;
        return 0;
    }
    if (!account)
        throw std::runtime_error("no account " + name.toStdString());
    if (verb == QLatin1String("passwd")) {
        const QString hash = HashPassword(NewPasswordFromUser(config));
        Transaction t(c);
        // The existing description is passed along with the new hash. The new password, the end of
        // the sessions and the audit entry go into one transaction, so they take effect together
        // at Commit.
        UpdateAccountPassword(c, account->id, hash, account->description);
        // A password is reset when it is known to others: whoever logged on
        // with the old one is logged off with it.
        EndAccountSessions(c, account->id);
        AddAudit(c, {QString(),
                     QStringLiteral("docserver"),
                     QStringLiteral("local"),
                     QStringLiteral("password-reset"),
                     {},
                     0,
                     name});
        t.Commit();
        Out() << "password of " << name << " changed; its sessions ended" << Qt::endl;
        return 0;
    }
    if (verb == QLatin1String("disable") || verb == QLatin1String("enable")) {
        // Both verbs share this branch; the flag chooses the stored state, the audit action and
        // the message.
        const bool disable = verb == QLatin1String("disable");
        Transaction t(c);
        SetAccountDisabled(c, account->id, disable);
        AddAudit(c, {QString(),
                     QStringLiteral("docserver"),
                     QStringLiteral("local"),
                     disable ? QStringLiteral("account-disabled") : QStringLiteral("account-enabled"),
                     {},
                     0,
                     name});
        t.Commit();
        Out() << name << (disable ? " disabled" : " enabled") << Qt::endl;
        return 0;
    }
    throw UsageError("user needs add, passwd, disable, enable or list");
}

// Reads a date option. A missing option gives an empty string, which is no valid date, so calling
// this also makes the option compulsory. Impossible dates such as 2024-02-30 are refused in the
// same way.
QDate NeedDate(const Args& a, const QString& option)
{
    const QDate d = QDate::fromString(a.Value(option), Qt::ISODate);
    if (!d.isValid())
        throw UsageError(option.toStdString() + " needs a date YYYY-MM-DD");
    return d;
}

// Takes older visits off-line one by one and goes on after a failure, so one bad visit does not
// hold up the rest. Returns 1 if any visit failed. Visits already off-line are not selected, so a
// repeated run takes up only what is left.
int Archive(const Args& a)
{
    const QDate before = NeedDate(a, QStringLiteral("--before"));
    const ServerConfig config = LoadConfig(a);
    const Database db = AdminDatabase(config, a);
    QSqlDatabase c = ThreadConnection(db);
    // The limit is the start of the given day and is itself excluded: --before 2024-03-01 takes
    // visits up to the end of 29 February.
    QSqlQuery q = Run(c, QStringLiteral("SELECT id FROM visits WHERE online <> 0 AND visit_time < ? ORDER BY id"),
                      {TimeText(before.startOfDay())});
    QVector<int> ids;
    while (q.next())
        ids << q.value(0).toInt();
    // The ids are collected and the query is finished first, so no result set stays open on this
    // connection while ArchiveVisit works on the same database.
    q.finish();
    int failed = 0;
    for (int id : ids)
        if (!ArchiveVisit(db, id))
            ++failed;
    // One entry covers the whole run. With ten visits found and two failures it reads "8 visits
    // before 2024-03-01; 2 left on-line"; without failures the last part is empty.
    AddAudit(c, {QString(),
                 QStringLiteral("docserver"),
                 QStringLiteral("local"),
                 QStringLiteral("archive"),
                 {},
                 0,
                 QStringLiteral("%1 visits before %2%3")
                     .arg(ids.size() - failed)
                     .arg(before.toString(Qt::ISODate),
                          failed ? QStringLiteral("; %1 left on-line").arg(failed) : QString())});
    Out() << "took " << ids.size() - failed << " visits off-line" << Qt::endl;
    if (failed)
        Err(QStringLiteral("%1 visits could not be moved completely; run the command again").arg(failed));
    return failed ? 1 : 0;
}

// Prints audit records in the chosen format, text by default. The format is checked before the
// configuration is loaded, so a mistyped one is reported without opening a database. Filters that
// were not given are passed to ReadAudit as empty strings.
int AuditList(const Args& a)
{
    const auto format = ParseAuditFormat(a.Has(QStringLiteral("--format")) ? a.Value(QStringLiteral("--format"))
                                                                           : QStringLiteral("text"));
    if (!format)
        throw UsageError("--format must be text, csv or json");
    const ServerConfig config = LoadConfig(a);
    const Database db = AdminDatabase(config, a);
    QSqlDatabase c = ThreadConnection(db);
    QString from, to;
    if (a.Has(QStringLiteral("--from")))
        from = TimeText(NeedDate(a, QStringLiteral("--from")).startOfDay());
    // The limit passed is the start of the following day, so that the named day lies wholly before
    // it: --to 2024-03-31 becomes 2024-04-01 at 00:00.
    if (a.Has(QStringLiteral("--to")))
        to = TimeText(NeedDate(a, QStringLiteral("--to")).addDays(1).startOfDay());
    if (const QString header = AuditHeader(*format); !header.isEmpty())
        Out() << header << '\n';
    for (const AuditRecord& r :
         ReadAudit(c, a.Value(QStringLiteral("--hn")), a.Value(QStringLiteral("--account")), from, to)) {
        Out() << AuditLine(r, *format) << '\n';
    }
    // Lines end in a plain newline instead of Qt::endl, which would flush for each record; this
    // one flush writes out what is still buffered.
    Out().flush();
    return 0;
}

// Lists deleted documents or restores the named ones. Without names it lists, and --list does so
// even when names are given. Each name has its own transaction, so earlier restores stand if a
// later name fails: with three names and one unknown, two are restored and the status is 1.
int RestoreDeleted(const Args& a)
{
    const ServerConfig config = LoadConfig(a);
    const Database db = AdminDatabase(config, a);
    QSqlDatabase c = ThreadConnection(db);
    const QStringList names = a.words.mid(1);
    if (names.isEmpty() || a.Has(QStringLiteral("--list"))) {
        for (const DocumentRecord& d : DeletedDocuments(c)) {
            const auto v = VisitById(c, d.visitId);
            // If the visit cannot be found its two fields are left blank, which keeps four
            // tab-separated columns on each line.
            Out() << d.fileName << '\t' << (v ? v->hn : QString()) << '\t' << (v ? v->number : QString()) << '\t'
                  << d.comment << Qt::endl;
        }
        return 0;
    }
    int missing = 0;
    for (const QString& name : names) {
        const auto d = DocumentByFileName(c, name);
        // A document that exists but is not deleted is refused too, so neither a needless change
        // nor an audit entry is made for it.
        if (!d || !d->deleted) {
            Err(QStringLiteral("%1 is not a deleted document").arg(name));
            ++missing;
            continue;
        }
        Transaction t(c);
        UndeleteDocument(c, d->id);
        const auto v = VisitById(c, d->visitId);
        AddAudit(c, {QString(), QStringLiteral("docserver"), QStringLiteral("local"), QStringLiteral("restore-deleted"),
                     v ? v->hn : QString(), d->visitId, d->fileName});
        t.Commit();
        Out() << "restored " << name << Qt::endl;
    }
    return missing ? 1 : 0;
}

// Fills a site with demo data and prints the new accounts with their passwords. The site must be
// named by --data or --config; unlike the other commands, this one does not fall back to the
// workstation's own data folder.
int Demo(const Args& a)
{
    if (!a.Has(QStringLiteral("--data")) && !a.Has(QStringLiteral("--config")))
        throw UsageError("demo needs --data DIR (or --config FILE)");
    bool ok = true;
    const int patients = a.Has(QStringLiteral("--patients")) ? a.Value(QStringLiteral("--patients")).toInt(&ok) : 400;
    if (!ok || patients < 1 || patients > 100000)
        throw UsageError("--patients must be 1 to 100000");
    const ServerConfig config = LoadConfig(a);
    // Chosen but not prepared: the test below depends on whether the SQLite file exists, so
    // nothing should be set up under its final name first.
    const Database db = ChosenDatabase(config, a);
    DemoSummary s;
    if (!IsPostgres(db) && !QFileInfo::exists(db.connection)) {
        // A new SQLite site is built under another name and renamed when
        // complete, so an interrupted demo leaves no half-filled database
        // (scripts/run builds the demo only while docserver.db is absent).
        Database building = db;
        building.connection = db.connection + QStringLiteral(".building");
        // Clears what an interrupted run may have left: the .building file and its -wal and -shm
        // companions. A stale WAL must not be paired with a new database file.
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(building.connection + suffix);
        s = BuildDemoSite(building, patients);
        CloseThreadConnection(building); // the last connection folds the WAL into the file
        // The new name is in the same folder, so the rename is a single step within one file
        // system. SyncDirectory runs only if the rename succeeded, and a failure of either stops
        // the command before any password is shown.
        if (::rename(QFile::encodeName(building.connection).constData(),
                     QFile::encodeName(db.connection).constData()) != 0 ||
            !SyncDirectory(QFileInfo(db.connection).absolutePath()))
            throw std::runtime_error("cannot move the demo database into place");
    } else {
        // PostgreSQL and existing SQLite files are filled in place, without the temporary name.
        s = BuildDemoSite(db, patients);
    }
    Out() << "demo site: " << s.patients << " patients, " << s.visits << " visits (" << s.offlineVisits
          << " off-line), " << s.documents << " documents" << Qt::endl;
    Out() << "text recognition: " << s.pagesQueued
          << " image pages queued; the server recognises them in the background once it runs" << Qt::endl;
    Out() << "demo accounts (the passwords are shown only now):" << Qt::endl;
    for (const DemoAccount& acc : s.accounts)
        Out() << "  " << acc.name.leftJustified(10) << ' ' << acc.password << "   " << acc.rights << Qt::endl;
    return 0;
}

} // namespace

// The one buffered stream for standard output, created on first use. Sharing it keeps the output
// of different functions in order.
QTextStream& Out()
{
    static QTextStream out(stdout);
    return out;
}

void Err(const QString& text)
{
    std::cerr << "docserver: " << text.toStdString() << std::endl;
}

// --config wins if --data is given as well. With neither, the embedded data folder is used.
ServerConfig LoadConfig(const Args& a)
{
    if (a.Has(QStringLiteral("--config")))
        return ReadConfigFile(a.Value(QStringLiteral("--config")));
    return DataFolderConfig(a.Has(QStringLiteral("--data")) ? a.Value(QStringLiteral("--data")) : EmbeddedDataFolder());
}

// The database an admin command works on.
Database ChosenDatabase(const ServerConfig& config, const Args& a)
{
    // Without --class this fixed name is tried first, before falling back to the first configured
    // class.
    const QString name =
        a.Has(QStringLiteral("--class")) ? a.Value(QStringLiteral("--class")) : QStringLiteral("Halvex.Wystan");
    auto it = config.classes.constFind(name);
    if (it == config.classes.constEnd()) {
        // An explicit --class is never replaced by another class. If only "Records" is configured,
        // leaving the option out selects it, while --class Other throws.
        if (a.Has(QStringLiteral("--class")) || config.classes.isEmpty())
            throw std::runtime_error("class " + name.toStdString() + " is not configured");
        it = config.classes.constBegin();
    }
    return *it;
}

// Parsing is inside the try block, so its errors are reported like those of the commands. Status 2
// means the command line was wrong, 1 that the command failed; otherwise the command's own status
// is returned.
int RunCommand(const QStringList& args)
{
    try {
        const Args a = Parse(args);
        const QString command = a.words.value(0);
        // Answered before the command is looked at, so it works with any command word or none.
        if (a.Has(QStringLiteral("--version"))) {
            std::cout << "docserver " << DV_VERSION << std::endl;
            return 0;
        }
        if (command.isEmpty() || a.Has(QStringLiteral("--help"))) {
            std::cout << kUsage;
            // Asking for help is a success; giving no command prints the same text but returns 2.
            return command.isEmpty() && !a.Has(QStringLiteral("--help")) ? 2 : 0;
        }
        if (command == QLatin1String("serve"))
            return Serve(a);
        // Not for people: the server starts it (RecognizerProcess).
        if (command == QLatin1String(kRecognizeCommand))
            return RunRecognizerChild(kRecognizerSocket);
        if (command == QLatin1String("init"))
            return Init(a);
        if (command == QLatin1String("user"))
            return User(a);
        if (command == QLatin1String("archive"))
            return Archive(a);
        if (command == QLatin1String("audit"))
            return AuditList(a);
        if (command == QLatin1String("restore-deleted"))
            return RestoreDeleted(a);
        if (command == QLatin1String("demo"))
            return Demo(a);
        if (command == QLatin1String("check"))
            return CheckCommand(a);
        if (command == QLatin1String("backup"))
            return BackupCommand(a);
        if (command == QLatin1String("restore"))
            return RestoreCommand(a);
        if (command == QLatin1String("verify"))
            return VerifyCommand(a);
        throw UsageError("unknown command " + command.toStdString());
    } catch (const UsageError& e) {
        // UsageError derives from std::runtime_error, so this handler must stay ahead of the
        // general one, or the usage text and status 2 would be lost.
        Err(QString::fromStdString(e.what()));
        std::cerr << kUsage;
        return 2;
    } catch (const std::exception& e) {
        Err(QString::fromStdString(e.what()));
        return 1;
    }
}

} // namespace dv::appserver
