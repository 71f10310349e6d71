#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace dv {

// Buttons, icons and answers of message boxes, combined by addition.
enum MsgBoxStyle : int {
    vbOKOnly = 0,
    vbOKCancel = 1,
    vbAbortRetryIgnore = 2,
    vbYesNoCancel = 3,
    vbYesNo = 4,
    vbRetryCancel = 5,
    vbCritical = 16,
    vbQuestion = 32,
    vbExclamation = 48,
    vbInformation = 64,
    vbDefaultButton1 = 0,
    vbDefaultButton2 = 256,
    vbDefaultButton3 = 512,
};
enum MsgBoxResult : int { vbOK = 1, vbCancel = 2, vbAbort = 3, vbRetry = 4, vbIgnore = 5, vbYes = 6, vbNo = 7 };

inline const QString kAppTitle = QStringLiteral("Document Viewer");

// Shows a modal message box; an empty title shows "Document Viewer".
// "\r" in the text breaks lines.
int MsgBox(const QString& text, int style = vbOKOnly, const QString& title = QString());

// What a test sees of a shown box.
struct ShownMessage {
    QString text;
    int style = 0;
    QString title;
};

// Test seam: while a handler is set, MsgBox calls it instead of showing a
// window and returns its answer.
using MsgBoxHandler = std::function<int(const ShownMessage&)>;
void SetMsgBoxHandler(MsgBoxHandler handler);

// Sounds the system beep; tests can count beeps.
void Beep();
int BeepCount();

} // namespace dv
