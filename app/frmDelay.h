#pragma once

#include <QDialog>

class QFrame;
class QTimer;

namespace dv {

class PictureButton;

// The self-closing pause window: borderless, centred, no task-bar entry, a
// top panel BackPanel holding the picture button FlashLight. When shown it
// starts Timer1 (1000 ms unless an interval was given) and closes itself on
// the first tick.
class frmDelay : public QDialog {
    Q_OBJECT
public:
    explicit frmDelay(QWidget* parent = nullptr);

    QFrame* BackPanel = nullptr;
    PictureButton* FlashLight = nullptr;
    QTimer* Timer1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Timer1_Timer();
};

// Shows the pause window modally for `intervalMs` milliseconds.
void ShowPause(int intervalMs = 1000);

} // namespace dv
