#pragma once

#include <QDialog>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;

namespace dv {

class PictureButton;

// "Edit Document": the four keys of the current document.
class frmEditKey : public QDialog {
    Q_OBJECT
public:
    explicit frmEditKey(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLineEdit* Text1 = nullptr; // comment, at most 255 characters
    QFrame* Frame1 = nullptr;
    QLabel* Label2 = nullptr;
    QComboBox* Combo1 = nullptr; // security level
    QLabel* Label3 = nullptr;
    QComboBox* Combo2 = nullptr; // document type
    QLabel* Label4 = nullptr;
    QComboBox* Combo3 = nullptr; // document source
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    // Stores the keys; on success re-reads the visit and closes.
    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormLoad();
};

} // namespace dv
