#pragma once

namespace dv {

class frmMain;

// Each subsystem connects the main window's controls to its own handlers.
void WireImageView(frmMain& form); // image-view buttons, image mouse, document list clicks, object, image menus
void WireDocuments(frmMain& form); // visit list clicks, delete zone, import events, tmr_Async
void WireRemote(frmMain& form);    // listener socket

} // namespace dv
