/*
 * Finds the applications that can open a file, starts one of them on it, and watches /proc to tell
 * when the user has finished. CreateLink comes first, since FetchVerbs fills the verb list from
 * the linked path and DoVerb picks from that list by number. DoVerb expands the entry's Exec line,
 * starts the program detached and starts the poll timer. Poll then weighs two signs, the started
 * process and open descriptors on the file, and emits Updated after both have gone. Close drops
 * link, verbs and watch together.
 */
#include "components/ObjectContainer.h"

#include "components/Clock.h"

#include "server/ServerError.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>

namespace dv {

namespace {

using Group = QHash<QString, QString>;
using IniFile = QHash<QString, Group>;

// Desktop entry and mimeapps.list syntax: [Group], Key=Value, # comments.
IniFile ReadIni(const QString& path)
{
    IniFile ini;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return ini;
    QString group;
    QTextStream in(&f);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        // Only the first '=' splits, so "Exec=app --mode=x" keeps "app --mode=x" as its value. A
        // line with nothing before '=' or standing ahead of the first group header is skipped.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0 || group.isEmpty())
            continue;
        Group& g = ini[group];
        const QString key = line.left(eq).trimmed();
        // The first value of a repeated key stays, also when its group header appears twice in the
        // file.
        if (!g.contains(key))
            g.insert(key, line.mid(eq + 1).trimmed());
    }
    return ini;
}

QStringList SplitList(const QString& value)
{
    QStringList out;
    for (const QString& part : value.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!part.trimmed().isEmpty())
            out << part.trimmed();
    return out;
}

// Application folders, the user's first.
QStringList ApplicationDirs()
{
    return QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
}

// mimeapps.list files in the order the associations standard gives.
QStringList MimeAppsFiles()
{
    QStringList files;
    for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        files << dir + QStringLiteral("/mimeapps.list");
    for (const QString& dir : ApplicationDirs())
        files << dir + QStringLiteral("/mimeapps.list");
    return files;
}

struct Entry {
    QString file;
    Group group;
};

// All usable application entries by desktop id; the first folder wins.
QHash<QString, Entry> InstalledEntries()
{
    // Unusable entries are kept too, so callers have to test Usable before offering one.
    QHash<QString, Entry> entries;
    for (const QString& dir : ApplicationDirs()) {
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            // The id is the path below the folder with '/' turned into '-', the form mimeapps.list
            // uses: kde/viewer.desktop becomes kde-viewer.desktop.
            QString id = QDir(dir).relativeFilePath(file);
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (entries.contains(id))
                continue;
            const IniFile ini = ReadIni(file);
            const Group g = ini.value(QStringLiteral("Desktop Entry"));
            // A hidden entry in an earlier folder masks the later ones too.
            Entry e{file, g};
            entries.insert(id, e);
        }
    }
    return entries;
}

// An entry without a "Desktop Entry" group has an empty Type and fails the first test. Terminal
// programs are refused because DoVerb starts the program without a terminal and discards its
// output.
bool Usable(const Entry& e)
{
    const Group& g = e.group;
    if (g.value(QStringLiteral("Type")) != QLatin1String("Application"))
        return false;
    if (g.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return false;
    if (g.value(QStringLiteral("Terminal")) == QLatin1String("true"))
        return false;
    if (g.value(QStringLiteral("Exec")).isEmpty())
        return false;
    const QString tryExec = g.value(QStringLiteral("TryExec"));
    if (!tryExec.isEmpty() && QStandardPaths::findExecutable(tryExec).isEmpty() &&
        !(QDir::isAbsolutePath(tryExec) && QFileInfo(tryExec).isExecutable()))
        return false;
    return true;
}

} // namespace

// Quotes are resolved before the % codes are replaced, so a path with spaces stays one argument:
// viewer "a b" %f with /tmp/my file.pdf gives viewer, a b and /tmp/my file.pdf.
QStringList ExpandExec(const QString& exec, const QString& filePath, const QString& name, const QString& desktopFile)
{
    // Split into arguments: double quotes group, and inside them a backslash
    // escapes ", `, $ and \.
    QStringList raw;
    QString cur;
    bool inQuotes = false;
    // Set by an opening quote, so that "" still yields an empty argument although no character was
    // collected.
    bool have = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (inQuotes) {
            if (c == QLatin1Char('\\') && i + 1 < exec.size() && QStringLiteral("\"`$\\").contains(exec[i + 1])) {
                cur += exec[++i];
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                cur += c;
            }
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
            have = true;
        } else if (c.isSpace()) {
            if (have || !cur.isEmpty())
                raw << cur;
            cur.clear();
            have = false;
        } else {
            cur += c;
        }
    }
    if (inQuotes)
        return {};
    if (have || !cur.isEmpty())
        raw << cur;
    if (raw.isEmpty())
        return {};

    QStringList args;
    bool gotFile = false;
    for (const QString& arg : raw) {
        if (arg == QLatin1String("%f") || arg == QLatin1String("%F") || arg == QLatin1String("%u") ||
            arg == QLatin1String("%U")) {
            // The path goes in once for stand-alone codes: app %f %U gets it one time, and a code
            // embedded earlier, as in --in=%f, also counts.
            if (!gotFile)
                args << filePath;
            gotFile = true;
            continue;
        }
        if (arg == QLatin1String("%i"))
            continue;
        QString out;
        for (qsizetype i = 0; i < arg.size(); ++i) {
            if (arg[i] != QLatin1Char('%') || i + 1 >= arg.size()) {
                out += arg[i];
                continue;
            }
            const QChar code = arg[++i];
            switch (code.unicode()) {
            case '%':
                out += QLatin1Char('%');
                break;
            case 'f':
            case 'F':
            case 'u':
            case 'U':
                out += filePath;
                gotFile = true;
                break;
            case 'c':
                out += name;
                break;
            case 'k':
                out += desktopFile;
                break;
            default: // deprecated or unknown codes are dropped
                break;
            }
        }
        args << out;
    }
    // An Exec line without a file code still has to open the document, so the path becomes the
    // last argument.
    if (!gotFile)
        args << filePath;
    return args;
}

QVector<ObjectVerb> ApplicationsForFile(const QString& path)
{
    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(path);
    // Most specific first: the type's own name, its aliases, then its ancestors. The loop below
    // finishes one type before the next, so an application declared for the file's own type comes
    // ahead of the default for a parent type.
    QStringList types{type.name()};
    types << type.aliases();
    for (const QString& parent : type.allAncestors())
        if (!types.contains(parent))
            types << parent;

    const QHash<QString, Entry> entries = InstalledEntries();
    QVector<IniFile> lists;
    for (const QString& f : MimeAppsFiles())
        if (QFileInfo(f).isFile())
            lists << ReadIni(f);

    QStringList order;
    QSet<QString> removed;
    const auto add = [&](const QString& id) {
        if (!removed.contains(id) && !order.contains(id) && entries.contains(id) && Usable(entries.value(id)))
            order << id;
    };
    // Removals are gathered before candidates of the same type are added, since add does not take
    // back an id already in order. The set carries over to the types that follow.
    for (const QString& mime : types) {
        for (const IniFile& ini : lists)
            for (const QString& id : SplitList(ini.value(QStringLiteral("Removed Associations")).value(mime)))
                removed.insert(id);
        // The first listed default that is installed wins.
        for (const IniFile& ini : lists) {
            const QStringList defaults = SplitList(ini.value(QStringLiteral("Default Applications")).value(mime));
            bool found = false;
            for (const QString& id : defaults) {
                if (entries.contains(id) && Usable(entries.value(id)) && !removed.contains(id)) {
                    add(id);
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
        for (const IniFile& ini : lists)
            for (const QString& id : SplitList(ini.value(QStringLiteral("Added Associations")).value(mime)))
                add(id);
        QStringList declared;
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            if (SplitList(it->group.value(QStringLiteral("MimeType"))).contains(mime))
                declared << it.key();
        // QHash has no fixed order, so sorting by id keeps the verb numbers the same from one call
        // to the next.
        declared.sort();
        for (const QString& id : declared)
            add(id);
    }

    QVector<ObjectVerb> verbs;
    for (const QString& id : order) {
        const Entry e = entries.value(id);
        verbs.push_back({e.group.value(QStringLiteral("Name"), id), id, e.file, e.group.value(QStringLiteral("Exec"))});
    }
    return verbs;
}

ObjectContainer::ObjectContainer(QObject* parent) : QObject(parent)
{
    poll_.setInterval(kObjectPollMs);
    connect(&poll_, &QTimer::timeout, this, &ObjectContainer::Poll);
}

ObjectContainer::~ObjectContainer() = default;

void ObjectContainer::CreateLink(const QString& path)
{
    // Closing comes before the check, so a call that throws leaves the container without a link,
    // not with the old one.
    Close();
    if (!QFileInfo(path).isFile())
        throw ServerError(kErrInvalidArgument, QStringLiteral("The file \"%1\" cannot be found.").arg(path));
    path_ = QFileInfo(path).absoluteFilePath();
}

void ObjectContainer::FetchVerbs()
{
    verbs_ = path_.isEmpty() ? QVector<ObjectVerb>() : ApplicationsForFile(path_);
}

void ObjectContainer::DoVerb(int verb)
{
    if (path_.isEmpty())
        throw ServerError(kErrInvalidArgument, QStringLiteral("No document is linked."));
    // Verbs count from 1, so verb 1 is verbs_[0]. Without an earlier FetchVerbs the list is empty
    // and each number is refused.
    if (verb < 1 || verb > verbs_.size())
        throw ServerError(kErrInvalidArgument, QStringLiteral("The document has no action %1.").arg(verb));
    const ObjectVerb& v = verbs_[verb - 1];
    QStringList args = ExpandExec(v.exec, path_, v.name, v.desktopFile);
    if (args.isEmpty())
        throw ServerError(kErrInvalidArgument,
                          QStringLiteral("The application entry \"%1\" cannot be read.").arg(v.desktopId));
    QString program = args.takeFirst();
    if (!QDir::isAbsolutePath(program))
        program = QStandardPaths::findExecutable(program);
    if (program.isEmpty() || !QFileInfo(program).isExecutable())
        throw ServerError(kErrInvalidArgument, QStringLiteral("The application \"%1\" cannot be found.").arg(v.name));

    // No member changes until the program has started, so a call that throws leaves an earlier
    // watch running as it was.
    qint64 pid = 0;
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setWorkingDirectory(QFileInfo(path_).absolutePath());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached(&pid) || pid <= 0)
        throw ServerError(kErrServerFault, QStringLiteral("The application \"%1\" cannot be started.").arg(v.name));
    pid_ = pid;
    exited_ = false;
    seenOpen_ = false;
    poll_.start();
}

void ObjectContainer::Close()
{
    poll_.stop();
    path_.clear();
    verbs_.clear();
    pid_ = 0;
    exited_ = false;
    seenOpen_ = false;
}

bool ObjectContainer::FileInUse(const QString& path)
{
    // The links under /proc name the resolved file, so the path is compared with its symbolic
    // links followed. A file that no longer exists counts as not in use.
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty())
        return false;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.isEmpty() || !pid[0].isDigit())
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(fds.filePath(fd)) == target)
                return true;
        }
    }
    return false;
}

namespace {

// The started program is still running (not a finished or reaped process).
bool ProcessRunning(qint64 pid)
{
    if (pid <= 0)
        return false;
    // The entry disappears once the process has been reaped, so failing to open it means the
    // program has ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    // The program name stands in parentheses and may itself hold ')', hence the last one. In "123
    // (my app) S 1" the state letter is two characters after it; Z marks a finished process not
    // yet reaped.
    const qsizetype close = s.lastIndexOf(')');
    return close < 0 || close + 2 >= s.size() || s[close + 2] != 'Z';
}

} // namespace

void ObjectContainer::Poll()
{
    if (path_.isEmpty()) {
        poll_.stop();
        return;
    }
    ++checks_;
    const qint64 now = ClockMs();
    const bool open = FileInUse(path_);
    if (open) {
        seenOpen_ = true;
        lastOpenAt_ = now;
    }
    // The end is recorded once and the process is not asked about again, so a later process given
    // the same number cannot revive the watch.
    if (!exited_) {
        if (ProcessRunning(pid_))
            return;
        exited_ = true;
        exitedAt_ = now;
    }
    if (open)
        return;
    // Never seen open: with the end noted at 10000, Updated waits until a check at 13000 or later.
    if (!seenOpen_ && now - exitedAt_ < kObjectHandOffGraceMs)
        return;
    // Seen open before: last open at 10000 means a check at 11200 or later reports. A file the
    // program closed long before it ended is reported at the same check that notices the end.
    if (seenOpen_ && now - lastOpenAt_ < kObjectQuietMs)
        return;
    // The timer stops before the signal, so a slot that calls DoVerb again keeps the watch it
    // starts.
    poll_.stop();
    Q_EMIT Updated(0);
}

} // namespace dv
