#pragma once

#include <QFrame>
#include <QString>

namespace dv {

// A flat or sunken panel with an optional caption drawn at its left; used for
// the patient banner and as a plain container (image-view button strip,
// delete drop target).
class Panel3D : public QFrame {
    Q_OBJECT
public:
    explicit Panel3D(QWidget* parent = nullptr);

    QString Caption() const;
    void SetCaption(const QString& caption);

    // 0 flat, 1 sunken, 2 raised.
    int BevelOuter() const { return bevel_; }
    void SetBevelOuter(int bevel);

Q_SIGNALS:
    // Drops of plain text (the delete zone); the receiver decides.
    void TextDropped(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QString caption_;
    int bevel_ = 1;
};

} // namespace dv
