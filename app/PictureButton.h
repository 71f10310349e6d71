#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QVector>

class QHBoxLayout;

namespace dv {

// A form's numbered list of pictures; picture 1 is the first.
class ImageList {
public:
    void Add(const QPixmap& picture);
    int Count() const { return static_cast<int>(pictures_.size()); }
    // The picture with this number, or a null pixmap when there is none.
    QPixmap Picture(int index) const;

    // The dialogs' list: 1 OK, 2 OK highlighted, 3 Cancel, 4 Cancel highlighted.
    static ImageList DialogPictures(QSize size = QSize(96, 32));

private:
    QVector<QPixmap> pictures_;
};

// Symbols a button picture can carry left of its caption.
enum class ButtonGlyph { None, Check, Cross, Magnifier, Picture, Page, Calendar, Lamp };

// Draws a button picture: the glyph in `accent`, then the caption; the
// highlighted version is lighter with a glow around the glyph.
QPixmap DrawButtonPicture(const QString& caption, ButtonGlyph glyph, const QColor& accent, bool highlighted,
                          QSize size = QSize(96, 32));

// Two-state picture button. A click toggles the state and reports it with
// stateChanged(bool); becoming pressed also emits pressedDown(). Dialogs
// use it as a push button: their handler connects to pressedDown and first
// calls PutUp(). While the pointer is over the button and it is up, the
// highlighted picture shows; otherwise the normal one.
class PictureButton : public QAbstractButton {
    Q_OBJECT
public:
    enum StandardPictures { OkPictures, CancelPictures };

    // OK (pictures 1 and 2) or Cancel (3 and 4) of ImageList::DialogPictures().
    PictureButton(StandardPictures which, QWidget* parent);
    // Pictures `normalIndex` and `highlightIndex` of `list`.
    PictureButton(const ImageList& list, int normalIndex, int highlightIndex, QWidget* parent);
    // No pictures yet: shows its text until SetPictures is called.
    explicit PictureButton(QWidget* parent = nullptr);

    void SetPictures(const QPixmap& normal, const QPixmap& highlighted);

    // The state: true while pressed (down).
    bool Value() const { return isChecked(); }
    // Sets the state; a change is reported like a click's.
    void SetValue(bool pressed);
    // Puts the button back up and shows its plain picture.
    void PutUp();

    // True while the highlighted picture shows.
    bool IsHighlighted() const { return highlighted_ && !isChecked() && isEnabled(); }

    QSize sizeHint() const override;

Q_SIGNALS:
    void stateChanged(bool pressed);
    void pressedDown();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void Init();
    void OnToggled(bool checked);

    QPixmap normal_;
    QPixmap highlight_;
    bool highlighted_ = false;
};

// The row of a dialog's OK and Cancel picture buttons, right-aligned, with
// the buttons named "cmdOK" and "cmdCancel".
QHBoxLayout* OkCancelRow(QWidget* form, PictureButton*& ok, PictureButton*& cancel);

} // namespace dv
