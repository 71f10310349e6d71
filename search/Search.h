#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <cstdint>

namespace dv {

// One search of the current server for the visits of patient HN; fills the
// visit result set, the patient caption and the visit list. Failures are
// shown in a message box and leave the previous list.
void RunSearch(const QString HN, QDate& FirstDate, QDate& LastDate, int32_t& NumberKind, QString& VNText,
               QString& ANText, int16_t& Limit);

// Re-runs LastSearch, or only beeps when the dialog has not searched yet.
void SearchAgain();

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
