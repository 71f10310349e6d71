#pragma once

#include <QDialog>
#include <QString>
#include <array>

class QLabel;
class QLineEdit;

namespace dv {

class PictureButton;

// "Printer Settings": the horizontal and vertical margins per side, inches.
class frmPrinterSet : public QDialog {
    Q_OBJECT
public:
    explicit frmPrinterSet(QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    std::array<QLineEdit*, 2> Text1{}; // 0 horizontal, 1 vertical
    QLabel* Label3 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label4 = nullptr;
    PictureButton* cmdOK = nullptr;
    PictureButton* cmdCancel = nullptr;

    void cmdOK_Click();
    void cmdCancel_Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A margin as the boxes show it: the trimmed text as a number formatted
// "0.00", or "0.50" when it is not a number.
QString NormalizeMargin(const QString& text);

} // namespace dv
