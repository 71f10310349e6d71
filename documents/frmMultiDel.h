#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstdint>

class QListWidget;

namespace dv {

class PictureButton;

// "Delete Document(s)": ticks documents of the open group and deletes them.
class frmMultiDel : public QDialog {
    Q_OBJECT
public:
    // The open group's documents (class 1 images, 2 objects) in list-bar order,
    // captured with the visit that is current now.
    frmMultiDel(int32_t docClass, const QStringList& names, const QStringList& files, QWidget* parent = nullptr);

    QListWidget* List1 = nullptr;
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    int32_t DeleteClass = 0;
    bool DeleteRunning = false;
    bool DeleteStop = false;

    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public:
    void reject() override;

private:
    bool VisitUnchanged() const;

    QStringList names_;
    QStringList files_;
    int32_t visitId_ = 0;
    QString visitKey1_;
    QString visitKey2_;
    QString hn_;
};

} // namespace dv
