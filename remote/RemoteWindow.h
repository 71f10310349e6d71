#pragma once

// What the remote commands change on the main window (set up by
// WireRemote). Without a main window each call does nothing.

#include <QString>

namespace dv {

// Status-bar panel 1.
void ShowRemoteUserName(const QString& text);
// Toolbar button 1 (search).
void EnableRemoteSearchButton(bool enabled);
// Toolbar buttons 2 and 3 (new image, new object).
void EnableRemoteAddButtons(bool enabled);

} // namespace dv
