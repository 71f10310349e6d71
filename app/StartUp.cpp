#include "app/StartUp.h"

#include "app/Connection.h"
#include "app/MsgBox.h"
#include "app/SessionState.h"
#include "app/SingleInstance.h"
#include "app/Ui.h"
#include "app/frmSplash.h"
#include "components/LogonDialog.h"
#include "remote/RemoteListener.h"
#include "server/ServerError.h"
#include "viewer/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>
#include <unistd.h>

namespace dv {

namespace {

LogonPromptFactory logonPromptFactory;

// The prompt lives as long as the program.
std::unique_ptr<LogonDialog>& OwnedPrompt()
{
    static std::unique_ptr<LogonDialog> prompt;
    return prompt;
}

LogonDialog* CreateLogonPrompt()
{
    if (logonPromptFactory)
        return logonPromptFactory();
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw ServerError(kErrServerFault, QStringLiteral("The log-on prompt needs the desktop; none is running."));
    return new LogonDialog;
}

const QString kOwnFolderPrefix = QStringLiteral("docviewer-");

// Removes the folders earlier runs of this account left in `systemFolder`
// (a run that crashed or was killed): one viewer runs per account, so none
// is in use. Links, and other accounts' folders, are not the program's.
void RemoveLeftFolders(const QString& systemFolder)
{
    const QFileInfoList left =
        QDir(systemFolder)
            .entryInfoList({kOwnFolderPrefix + QStringLiteral("??????")}, QDir::Dirs | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo& folder : left)
        if (folder.ownerId() == ::getuid())
            QDir(folder.absoluteFilePath()).removeRecursively();
}

} // namespace

QString TempFolderFrom(const QString& systemTemp, const QString& programFolder)
{
    if (systemTemp.isEmpty())
        return programFolder + QLatin1Char('/');
    return systemTemp.endsWith(QLatin1Char('/')) ? systemTemp : systemTemp + QLatin1Char('/');
}

QString OwnTempFolder(const QString& systemFolder)
{
    // Removed with the program, also when it ends by exit().
    static std::unique_ptr<QTemporaryDir> own;
    if (!own || !own->isValid()) {
        RemoveLeftFolders(systemFolder);
        own = std::make_unique<QTemporaryDir>(systemFolder + kOwnFolderPrefix + QStringLiteral("XXXXXX"));
    }
    return own->isValid() ? own->path() + QLatin1Char('/') : systemFolder;
}

void SetLogonPromptFactory(LogonPromptFactory factory)
{
    logonPromptFactory = std::move(factory);
}

bool StartUp()
{
    // 1. A second instance ends silently.
    if (!AcquireSingleInstance())
        return false;

    // 2. Nobody is logged on at start.
    Session.UserName.clear();
    Session.Password.clear();

    // 3. The temporary-files folder: the server names the files, so they
    // go to a folder of the program's own, where they meet no other
    // program's files and no other account can look.
    Session.TempFolder = OwnTempFolder(TempFolderFrom(QDir::tempPath(), QCoreApplication::applicationDirPath()));

    // 4. The splash, without waiting.
    ShowSplashAtStartUp();
    DoEvents();

    // 5. The log-on prompt; without it the program cannot go on.
    try {
        LogonDialog* prompt = CreateLogonPrompt();
        if (!prompt)
            throw ServerError(kErrServerFault, QStringLiteral("The log-on prompt could not be created."));
        if (!logonPromptFactory)
            OwnedPrompt().reset(prompt);
        Session.LogonPrompt = prompt;
    } catch (const ServerError& e) {
        UnloadFormQuietly(LoadedSplash());
        MsgBox(e.Description(), vbCritical, QStringLiteral("LogOn Process"));
        return false;
    } catch (const std::exception& e) {
        UnloadFormQuietly(LoadedSplash());
        MsgBox(QString::fromLocal8Bit(e.what()), vbCritical, QStringLiteral("LogOn Process"));
        return false;
    }

    // 6. A server: the most recent one, or one the user picks. Either the
    // session now has a Server or the user ended the program.
    QString host;
    ConnectToServer(host, true, true);

    // 7. The main window, without waiting; it goes with the application.
    auto* form = new frmMain;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, form, [form] { delete form; });
    form->show();

    // 8. The remote command listener.
    StartListening();
    return true;
}

} // namespace dv
