#pragma once

namespace dv {

// The program entry: single instance, temporary folder, splash, log-on
// prompt, connection, main window, listener. False when the program is to
// end at once (a second instance, or a fatal start-up error).
bool StartUp();

} // namespace dv
