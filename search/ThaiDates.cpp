/*
 * Formats dates for the search display and steps a date back one year. The Thai forms use fixed
 * month tables and the Buddhist era, while LocaleDayMonthYear follows the default locale and
 * supplies the dates for NotFoundMessageText. The date formatters return empty text for an invalid
 * date, and the QDateTime overloads simply drop the time.
 */
#include "search/ThaiDates.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>

namespace dv {

namespace {

// Both month tables are indexed with month() - 1. An invalid date has month 0, which would give
// index -1, so callers test validity first.
const char16_t* const ThaiMonthAbbreviations[12] = {u"ม.ค.", u"ก.พ.", u"มี.ค.", u"เม.ย.", u"พ.ค.", u"มิ.ย.",
                                                    u"ก.ค.", u"ส.ค.", u"ก.ย.", u"ต.ค.",  u"พ.ย.", u"ธ.ค."};
const char16_t* const ThaiMonthNames[12] = {u"มกราคม",  u"กุมภาพันธ์", u"มีนาคม",  u"เมษายน", u"พฤษภาคม",  u"มิถุนายน",
                                            u"กรกฎาคม", u"สิงหาคม",  u"กันยายน", u"ตุลาคม",  u"พฤศจิกายน", u"ธันวาคม"};

} // namespace

QDate YearBefore(const QDate& date)
{
    if (!date.isValid())
        return date;
    const int year = date.year() - 1;
    // The day is capped by the length of the target month, since QDate(1999, 2, 29) would be
    // invalid. A date in year 1 gives an invalid result, because QDate has no year 0.
    const int day = std::min(date.day(), QDate(year, date.month(), 1).daysInMonth());
    return QDate(year, date.month(), day);
}

QString ThaiShortDate(const QDate& date)
{
    if (!date.isValid())
        return QString();
    const int be = date.year() + 543;
    return QStringLiteral("%1 %2 %3")
        .arg(date.day())
        .arg(QString::fromUtf16(ThaiMonthAbbreviations[date.month() - 1]))
        .arg(((be % 100) + 100) % 100, 2, 10, QLatin1Char('0'));
}

QString ThaiShortDate(const QDateTime& date)
{
    return ThaiShortDate(date.date());
}

QString ThaiLongDate(const QDate& date)
{
    if (!date.isValid())
        return QString();
    return QStringLiteral("%1 %2 %3")
        .arg(date.day())
        .arg(QString::fromUtf16(ThaiMonthNames[date.month() - 1]))
        .arg(date.year() + 543);
}

QString ThaiLongDate(const QDateTime& date)
{
    return ThaiLongDate(date.date());
}

QString LocaleDayMonthYear(const QDate& date)
{
    const QLocale locale;
    // The locale's date separator: the first punctuation of its short date
    // form; locales that separate by spaces only get "/".
    QChar separator = QLatin1Char('/');
    const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    for (const QChar c : shortFormat) {
        // Quotes and commas are skipped because they can stand in a format without separating its
        // numbers. "dd.MM.yy" gives a dot.
        if (!c.isLetterOrNumber() && !c.isSpace() && c != QLatin1Char('\'') && c != QLatin1Char(',')) {
            separator = c;
            break;
        }
    }
    if (!date.isValid())
        return QString();
    // A closing abbreviation mark would double a dot separator.
    QString month = locale.monthName(date.month(), QLocale::ShortFormat);
    // "Jan." loses its dot, but an abbreviation with inner dots such as "ม.ค." has two and stays
    // whole.
    if (month.endsWith(QLatin1Char('.')) && month.count(QLatin1Char('.')) == 1)
        month.chop(1);
    return QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0')) + separator + month + separator +
           QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'));
}

QString NotFoundMessageText(const QDate& firstDate, const QDate& lastDate, const QString& serverMessage)
{
    // The empty fourth entry makes a blank line before the server's message.
    return QStringList{QStringLiteral("ค้นหาไม่พบข้อมูล"), QStringLiteral("ค้นหาตั้งแต่ ") + LocaleDayMonthYear(firstDate),
                       QStringLiteral("จนถึง ") + LocaleDayMonthYear(lastDate), QString(), serverMessage}
        .join(QLatin1Char('\r'));
}

} // namespace dv
