/*
 * Shows a modal month calendar and hands the day back through two globals, PickedDate and
 * DatePicked. The constructor clears DatePicked and DatePick sets it, so a caller reads both after
 * exec() and before making another picker.
 */
#include "search/frmSelDate.h"

#include "viewer/Twips.h"

#include <QCalendarWidget>

namespace dv {

QDate PickedDate;
bool DatePicked = false;

frmSelDate::frmSelDate(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      Date1(new QCalendarWidget(this))
{
    DatePicked = false;
    setWindowTitle(QStringLiteral("Select Date"));
    setModal(true);

    Date1->setObjectName(QStringLiteral("Date1"));
    Date1->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    Date1->setGridVisible(true);
    // The calendar needs room for its header and six weeks; the form grows
    // to hold it when the twips size is smaller than that.
    const QSize want(TwipsToPixelsX(2700), TwipsToPixelsY(2370));
    const QSize calendar = want.expandedTo(Date1->minimumSizeHint());
    Date1->setGeometry(TwipsToPixelsX(120), TwipsToPixelsY(150), calendar.width(), calendar.height());
    // QRect::right() is left + width - 1, hence the + 1: a calendar 200 wide at x 8 has right()
    // 207 and ends at 208.
    const QSize form = QSize(TwipsToPixelsX(2745), TwipsToPixelsY(2625))
                           .expandedTo(QSize(Date1->geometry().right() + 1 + TwipsToPixelsX(60),
                                             Date1->geometry().bottom() + 1 + TwipsToPixelsY(90)));
    setFixedSize(form);

    connect(Date1, &QCalendarWidget::clicked, this, &frmSelDate::DatePick);
    // activated also brings a day chosen with the Enter key.
    connect(Date1, &QCalendarWidget::activated, this, &frmSelDate::DatePick);
}

void frmSelDate::DatePick(const QDate& date)
{
    PickedDate = date;
    DatePicked = true;
    accept();
}

} // namespace dv
