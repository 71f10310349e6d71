#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

namespace dv {

// One way to open a file: an application the desktop associates with its
// type (a freedesktop desktop entry). Verb 1 is the default application.
struct ObjectVerb {
    QString name;        // the application's Name
    QString desktopId;   // e.g. "org.example.Viewer.desktop"
    QString desktopFile; // full path of the entry
    QString exec;        // its Exec line
};

// Desktop entries and MIME associations (mimeapps.list) for a MIME type and
// its parent types, the default application first.
QVector<ObjectVerb> ApplicationsForFile(const QString& path);
// The Exec line of a desktop entry as a program and its arguments for one
// file; empty when the line cannot be parsed.
QStringList ExpandExec(const QString& exec, const QString& filePath, const QString& name, const QString& desktopFile);

// Pause between checks whether the object is still in use (ms).
inline constexpr int kObjectPollMs = 400;
// After the started program ends, how long a running instance it handed the
// file to gets to open it (ms).
inline constexpr int kObjectHandOffGraceMs = 3000;
// A file closed for this long after being open counts as done with (ms).
inline constexpr int kObjectQuietMs = 1200;

// The object container OLE1: links to a file, lists and runs its verbs, and
// reports Updated when the user is done with the object.
//
// "Done" is: the program started for the verb has ended, and no process has
// the file open any more (checked through /proc), with a short grace for a
// launcher that hands the file to an instance already running and returns
// at once. The program is started from the entry's Exec line directly, not
// through a launcher script, and detached, so closing the viewer never ends
// the user's application.
class ObjectContainer : public QObject {
    Q_OBJECT

public:
    explicit ObjectContainer(QObject* parent = nullptr);
    ~ObjectContainer() override;

    // Links to an existing file; throws ServerError when it does not exist.
    void CreateLink(const QString& path);
    QString SourceDoc() const { return path_; }
    // Reads the verbs of the linked file anew.
    void FetchVerbs();
    int ObjectVerbsCount() const { return static_cast<int>(verbs_.size()); }
    const QVector<ObjectVerb>& ObjectVerbs() const { return verbs_; }
    // Runs verb `verb` (1 = default); throws ServerError when it cannot start.
    void DoVerb(int verb = 1);
    // Stops watching and forgets the link; the application keeps running.
    void Close();
    bool IsWatching() const { return poll_.isActive(); }
    int Checks() const { return checks_; } // how often it has looked so far
    qint64 ProcessId() const { return pid_; }

    // Whether any process this user can see has the file open.
    static bool FileInUse(const QString& path);

Q_SIGNALS:
    // The object's state changed in its application: the user is done.
    void Updated(int code);

private:
    void Poll();

    QString path_;
    QVector<ObjectVerb> verbs_;
    qint64 pid_ = 0;
    QTimer poll_;
    qint64 exitedAt_ = 0;   // ClockMs() when the started program ended
    qint64 lastOpenAt_ = 0; // ClockMs() when the file was last seen open
    int checks_ = 0;
    bool exited_ = false;
    bool seenOpen_ = false;
};

} // namespace dv
