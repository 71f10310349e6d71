#pragma once

#include "app/PictureButton.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QTreeWidget;

namespace dv {

// The Find in Record dialog, shown modally with exec(): finds a text in the
// current patient's pages and lists the hits, newest visit first. It
// leaves the hit chosen in FindDialogChoice (0 when none was chosen) and
// the search in LastFind; opening the hit is the caller's.
class frmFindInRecord : public QDialog {
    Q_OBJECT
public:
    explicit frmFindInRecord(QWidget* parent = nullptr);

    // Columns of lstHits.
    enum Column { kColDate = 0, kColDocument = 1, kColPage = 2, kColText = 3 };
    // Roles of the text column's items: the hit and what stands around it.
    static constexpr int kBeforeRole = Qt::UserRole + 1;
    static constexpr int kHitRole = Qt::UserRole + 2;
    static constexpr int kAfterRole = Qt::UserRole + 3;
    static QColor HitMarkColor();

    QLabel* lblPatient = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtFind = nullptr;
    PictureButton* cmdFind = nullptr;
    QTreeWidget* lstHits = nullptr;
    QLabel* lblCount = nullptr;
    QLabel* lblWaiting = nullptr;
    PictureButton* cmdOpen = nullptr;
    PictureButton* cmdCancel = nullptr;
    ImageList ImgList; // 1/2 Find, 3/4 Cancel, 5/6 Open

    // Handlers, public so tests drive them as a click would.
    void cmdFind_Click();
    void cmdOpen_Click();
    void cmdCancel_Click();

private:
    void CreateControls();
    void ShowHits();
};

} // namespace dv
