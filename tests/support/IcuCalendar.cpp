/*
 * Turns a Gregorian date into Thai Buddhist-era text through ICU. The constructor either completes
 * a formatter or leaves format_ null, and Format answers that null, like an invalid date, with
 * empty text.
 */
#include "tests/support/IcuCalendar.h"

#include <QDateTime>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace dv::test {

IcuThaiBuddhistFormat::IcuThaiBuddhistFormat(const QString& pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale thai("th_TH@calendar=buddhist");
    const icu::UnicodeString icuPattern(reinterpret_cast<const UChar*>(pattern.utf16()), int32_t(pattern.size()));
    auto format = std::make_unique<icu::SimpleDateFormat>(icuPattern, thai, status);
    if (U_FAILURE(status))
        return;
    // GMT matches the noon UTC instant Format passes in, so the machine's own zone cannot move the
    // printed day.
    icu::Calendar* calendar = icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), thai, status);
    if (U_FAILURE(status) || !calendar)
        return;
    // The formatter takes ownership of the calendar here. format_ is set last, so IsValid stays
    // false after an early return.
    format->adoptCalendar(calendar);
    format_ = std::move(format);
}

IcuThaiBuddhistFormat::~IcuThaiBuddhistFormat() = default;

QString IcuThaiBuddhistFormat::Format(const QDate& date) const
{
    if (!format_ || !date.isValid())
        return QString();
    // Noon UTC keeps the day whatever the zone rules.
    const UDate millis = double(QDateTime(date, QTime(12, 0), Qt::UTC).toMSecsSinceEpoch());
    icu::UnicodeString out;
    format_->format(millis, out);
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(out.getBuffer()), out.length());
}

} // namespace dv::test
