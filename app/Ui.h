#pragma once

namespace dv {

// Lets pending window events run.
void DoEvents();

// The screen-wide hourglass and back; both let pending events run.
void ShowWaitCursor();
void ShowNormalCursor();
// The same pointers without letting events run.
void SetWaitCursor();
void SetNormalCursor();

} // namespace dv

class QWidget;

namespace dv {
// Closes and unloads a form, ignoring any error.
void UnloadFormQuietly(QWidget* form);
} // namespace dv
