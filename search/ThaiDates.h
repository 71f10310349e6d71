#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// Dates as the search shows them: Thai forms, the one-year step, the
// not-found text. Free of widgets.
namespace dv {

// The same month and day one year earlier; 29 February gives 28 February.
QDate YearBefore(const QDate& date);

// "5 ม.ค. 43": day, Thai month abbreviation, last two digits of the
// Buddhist-era year.
QString ThaiShortDate(const QDate& date);
QString ThaiShortDate(const QDateTime& date);

// "5 มกราคม 2543": day, Thai month name, Buddhist-era year.
QString ThaiLongDate(const QDate& date);
QString ThaiLongDate(const QDateTime& date);

// A date as "dd/mmm/yyyy": two-digit day, the locale's abbreviated month
// name, four-digit year, joined by the locale's date separator.
QString LocaleDayMonthYear(const QDate& date);

// The five-line text of the not-found message.
QString NotFoundMessageText(const QDate& firstDate, const QDate& lastDate, const QString& serverMessage);

} // namespace dv
