#pragma once

#include <QTimer>
#include <QWidget>

namespace dv {

// The decorative animation of the Search Patient dialog: a magnifier gliding
// over the lines of a patient file. Runs only while shown.
class AniPicture : public QWidget {
    Q_OBJECT
public:
    explicit AniPicture(QWidget* parent = nullptr);

    int Frame() const { return frame_; }
    bool IsRunning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int frame_ = 0;
};

} // namespace dv
