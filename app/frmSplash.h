#pragma once

#include <QDialog>
#include <QWidget>

class QTimer;

namespace dv {

// The splash component: draws the splash picture. A click reports
// Dismissed; after DisplayTime milliseconds from Start() it reports
// DisplayEnded (0: never).
class SplashPicture : public QWidget {
    Q_OBJECT
public:
    explicit SplashPicture(QWidget* parent = nullptr);

    // Design-time settings: stays open on key presses and clicks, shown for
    // three seconds.
    bool StayOpen = true;
    int DisplayTime = 3000;

    // Starts counting the display time.
    void Start();

Q_SIGNALS:
    void Dismissed();
    void DisplayEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QTimer* timer_ = nullptr;
};

// The splash and About screen: borderless, centred, no task-bar entry. A key
// press or the picture's Dismissed closes it unless Splash1->StayOpen; the
// end of the display time always closes it. Deletes itself when closed.
class frmSplash : public QDialog {
    Q_OBJECT
public:
    explicit frmSplash(QWidget* parent = nullptr);
    ~frmSplash() override;

    SplashPicture* Splash1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Splash1_Dismissed();
    void Splash1_DisplayEnded();
};

// The loaded splash form, or null.
frmSplash* LoadedSplash();

// Start-up: shown with its design-time settings, without waiting.
void ShowSplashAtStartUp();
// Help > About: any loaded splash is unloaded, a fresh one shown modally with
// its stay-open switch off, so any key closes it.
void ShowAbout();
// Main window closing: display time 1000, shown without waiting.
void ShowSplashAtExit();

} // namespace dv
