#pragma once

#include <QDate>
#include <QDialog>

class QCalendarWidget;

namespace dv {

// The day picked in frmSelDate, and whether one was picked.
extern QDate PickedDate;
extern bool DatePicked;

// Picks one date from a month calendar: a click on a day stores it in
// PickedDate, sets DatePicked and closes; Escape closes without a date.
// The caller sets the calendar's date, the caption and the place.
class frmSelDate : public QDialog {
    Q_OBJECT
public:
    explicit frmSelDate(QWidget* parent = nullptr);

    QCalendarWidget* Date1 = nullptr;

private:
    void DatePick(const QDate& date);
};

} // namespace dv
