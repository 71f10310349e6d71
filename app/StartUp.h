#pragma once

#include <QString>
#include <functional>

namespace dv {

class LogonDialog;

// The program entry: single instance, temporary folder, splash, log-on
// prompt, connection, main window, listener. False when the program is to
// end at once (a second instance, or a fatal start-up error).
bool StartUp();

// The temporary-files folder from the system's answer: that folder with one
// "/" at its end, or, when the answer is empty, the program's folder + "/".
QString TempFolderFrom(const QString& systemTemp, const QString& programFolder);

// The folder fetched documents go to: one of this run's own inside
// `systemFolder` (which ends in "/"), readable by this account only and
// removed when the program ends; `systemFolder` itself when none can be
// made. Ends in "/". Later calls give the same folder. The first removes
// the folders that runs which did not end (crashed, killed) left there.
QString OwnTempFolder(const QString& systemFolder);

// Test seam: how the log-on prompt is created (null restores the real one).
// A factory that throws std::exception (ServerError included) makes start-up
// fail with the "LogOn Process" message.
using LogonPromptFactory = std::function<LogonDialog*()>;
void SetLogonPromptFactory(LogonPromptFactory factory);

} // namespace dv
