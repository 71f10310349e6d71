#pragma once

#include "app/PictureButton.h"

#include <QDialog>

class QLabel;
class QLineEdit;

namespace dv {

// Current Workstation Settings: the workstation's own computer name and IP
// address (used when connecting to a server on this workstation) and the
// port the remote command listener uses from the next start.
class frmCWS : public QDialog {
    Q_OBJECT
public:
    explicit frmCWS(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Text1 = nullptr; // "Computer Name"
    QLineEdit* Text2 = nullptr; // "IP Address"
    QLineEdit* Text3 = nullptr; // "Listen Port"
    ImageList ImgList;          // 1 OK, 2 OK highlighted, 3 Cancel, 4 Cancel highlighted
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormLoad();
    void cmdOK_Click();
    void cmdCancel_Click();
};

// Opens the dialog modally over `parent`.
void ShowWorkstationSettings(QWidget* parent);

} // namespace dv
