#pragma once

#include <functional>

namespace dv {

// Logs a user on through the log-on prompt: closes the patient, settles the
// off-line requests, prompts until the server accepts the user, the user
// gives up (both fields empty) or ends the program; then writes status
// panel 1 and sets the toolbar buttons from the user's rights. A call while
// one runs returns at once.
void LogOn();
bool IsLogonBusy();

// Sets the toolbar's permission-dependent buttons from the server's rights.
void ApplyUserRights();

// True when a server is connected and says the user is logged on; a failing
// server counts as not logged on.
bool UserLoggedOn();

// User activity: the idle count of the automatic log-off starts again.
void ResetIdle();

// One tick of the idle timer tmrALogOff (every 60 s): after "Auto Log Off"
// idle minutes closes the patient and switches the timer off.
void tmrALogOff_Timer();

// A patient was opened (by a search from any command): when the idle action
// switched the timer off and nothing has switched it on since, it is
// switched on again, so the patient is closed after the idle time once more.
void IdleTimerOnForPatient();

// Ends the program at once (Cancel of "Logon Error" and of the connection
// failure question).
void EndProgram();
// Test seam: while set, EndProgram calls the handler instead and returns.
void SetEndProgramHandler(std::function<void()> handler);

} // namespace dv
