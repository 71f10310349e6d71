// Thai date forms, the one-year step and the not-found text.
#include "search/ThaiDates.h"
#include "tests/support/IcuCalendar.h"

#include <QLocale>
#include <QtTest>

using namespace dv;

// Checks the Thai date texts, the step one year back and the not-found text against fixed
// examples, and compares the two Thai forms with ICU for a long run of days. Qt Test runs a slot
// that has a twin ending in _data once for each row of that twin, and the slot fetches its columns
// by name. The default QLocale is shared by the whole process, so the slots that change it set the
// system locale again as their last step.
class tst_thaidates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shortAndLongForms_data();
    void shortAndLongForms();
    void agreesWithIcuBuddhistCalendar();
    void timeOfDayIgnored();
    void invalidDateGivesEmptyText();
    void yearBefore_data();
    void yearBefore();
    void yearBeforeSteps();
    void notFoundText();
    void localeDayMonthYear_data();
    void localeDayMonthYear();
};

void tst_thaidates::shortAndLongForms_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("shortForm");
    QTest::addColumn<QString>("longForm");
    // The Buddhist year is the Gregorian year plus 543: 2000 gives 2543, of which the short form
    // keeps the last two digits, 43.
    QTest::newRow("5 January 2000") << QDate(2000, 1, 5) << QStringLiteral("5 ม.ค. 43")
                                    << QStringLiteral("5 มกราคม 2543");
    QTest::newRow("31 December 1999") << QDate(1999, 12, 31) << QStringLiteral("31 ธ.ค. 42")
                                      << QStringLiteral("31 ธันวาคม 2542");
    QTest::newRow("1 March 2000") << QDate(2000, 3, 1) << QStringLiteral("1 มี.ค. 43") << QStringLiteral("1 มีนาคม 2543");
    // 2057 + 543 = 2600, whose remainder by 100 is 0; printed as a plain number it would be "0"
    // and not "00".
    QTest::newRow("BE year ending in 00 keeps two digits")
        << QDate(2057, 7, 9) << QStringLiteral("9 ก.ค. 00") << QStringLiteral("9 กรกฎาคม 2600");
    QTest::newRow("BE year ending in 0x keeps its zero")
        << QDate(2060, 2, 29) << QStringLiteral("29 ก.พ. 03") << QStringLiteral("29 กุมภาพันธ์ 2603");
}

void tst_thaidates::shortAndLongForms()
{
    QFETCH(QDate, date);
    QFETCH(QString, shortForm);
    QFETCH(QString, longForm);
    QCOMPARE(ThaiShortDate(date), shortForm);
    QCOMPARE(ThaiLongDate(date), longForm);
}

void tst_thaidates::agreesWithIcuBuddhistCalendar()
{
    // Every day of 1900 to 2100 against ICU's Thai Buddhist calendar.
    const test::IcuThaiBuddhistFormat icuShort(QStringLiteral("d MMM yy"));
    const test::IcuThaiBuddhistFormat icuLong(QStringLiteral("d MMMM y"));
    QVERIFY(icuShort.IsValid() && icuLong.IsValid());
    // Pins the ICU side to a known text first, so the loop below compares with a reference that
    // does count Buddhist years.
    QCOMPARE(icuShort.Format(QDate(2000, 1, 5)), QStringLiteral("5 ม.ค. 43"));
    // The range holds 1900 and 2100, which have no leap day, and 2000, which has one.
    for (QDate d(1900, 1, 1); d <= QDate(2100, 12, 31); d = d.addDays(1)) {
        const QString theirShort = icuShort.Format(d);
        const QString theirLong = icuLong.Format(d);
        // QFAIL returns from the slot, so only the first day that differs is reported.
        if (ThaiShortDate(d) != theirShort || ThaiLongDate(d) != theirLong) {
            QFAIL(qPrintable(
                QStringLiteral("%1: ours %2 / %3, ICU %4 / %5")
                    .arg(d.toString(Qt::ISODate), ThaiShortDate(d), ThaiLongDate(d), theirShort, theirLong)));
        }
    }
}

void tst_thaidates::timeOfDayIgnored()
{
    // One second before midnight: rounding up would change the day, the month and the year, 42 to
    // 43.
    const QDateTime lateEvening(QDate(1999, 12, 31), QTime(23, 59, 59));
    QCOMPARE(ThaiShortDate(lateEvening), QStringLiteral("31 ธ.ค. 42"));
    QCOMPARE(ThaiLongDate(lateEvening), QStringLiteral("31 ธันวาคม 2542"));
}

void tst_thaidates::invalidDateGivesEmptyText()
{
    QCOMPARE(ThaiShortDate(QDate()), QString());
    QCOMPARE(ThaiLongDate(QDateTime()), QString());
}

void tst_thaidates::yearBefore_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QDate>("expected");
    QTest::newRow("ordinary day") << QDate(2000, 3, 15) << QDate(1999, 3, 15);
    QTest::newRow("1 January") << QDate(2000, 1, 1) << QDate(1999, 1, 1);
    // Taking away 365 days would give 1 January 2000 here, so the step must change the year and
    // not count days.
    QTest::newRow("31 December") << QDate(2000, 12, 31) << QDate(1999, 12, 31);
    // 2003 has no 29 February, so the day falls back to the last one that month has.
    QTest::newRow("29 February gives 28 February") << QDate(2004, 2, 29) << QDate(2003, 2, 28);
    QTest::newRow("1 March after a leap day") << QDate(2005, 3, 1) << QDate(2004, 3, 1);
    QTest::newRow("28 February into a leap year") << QDate(2005, 2, 28) << QDate(2004, 2, 28);
}

void tst_thaidates::yearBefore()
{
    QFETCH(QDate, date);
    QFETCH(QDate, expected);
    QCOMPARE(YearBefore(date), expected);
}

void tst_thaidates::yearBeforeSteps()
{
    QCOMPARE(YearBefore(YearBefore(QDate(2000, 3, 15))), QDate(1998, 3, 15));
    // Once moved to 28 February the step stays there, also across leap years.
    QDate d(2004, 2, 29);
    // The four steps give 28 February of 2003, 2002, 2001 and 2000; the last is a leap year, yet
    // the 29th does not come back.
    for (int i = 0; i < 4; ++i)
        d = YearBefore(d);
    QCOMPARE(d, QDate(2000, 2, 28));
    QVERIFY(!YearBefore(QDate()).isValid());
}

void tst_thaidates::notFoundText()
{
    // The month names and the separator follow the default locale, so it is fixed before the text
    // is built.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QString text =
        NotFoundMessageText(QDate(1998, 3, 15), QDate(2000, 3, 5), QStringLiteral("No visits for HN 123"));
    const QStringList lines = text.split(QLatin1Char('\r'));
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], QStringLiteral("ค้นหาไม่พบข้อมูล"));
    QCOMPARE(lines[1], QStringLiteral("ค้นหาตั้งแต่ 15/Mar/1998"));
    QCOMPARE(lines[2], QStringLiteral("จนถึง 05/Mar/2000"));
    QCOMPARE(lines[3], QString());
    QCOMPARE(lines[4], QStringLiteral("No visits for HN 123"));
    // A line feed after each carriage return would still give five parts, so its absence is
    // checked separately.
    QVERIFY(!text.contains(QLatin1Char('\n')));
    QLocale::setDefault(QLocale::system());
}

void tst_thaidates::localeDayMonthYear_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("US English, slash") << QLocale(QLocale::English, QLocale::UnitedStates)
                                       << QStringLiteral("05/Jan/2000");
    QTest::newRow("German, dot") << QLocale(QLocale::German, QLocale::Germany) << QStringLiteral("05.Jan.2000");
    QTest::newRow("Dutch, dash") << QLocale(QLocale::Dutch, QLocale::Netherlands) << QStringLiteral("05-jan-2000");
    // The year stays Gregorian here, 2000 and not 2543, unlike in the Thai forms above.
    QTest::newRow("Thai month abbreviation keeps its dots")
        << QLocale(QLocale::Thai, QLocale::Thailand) << QStringLiteral("05/ม.ค./2000");
}

void tst_thaidates::localeDayMonthYear()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, expected);
    QLocale::setDefault(locale);
    QCOMPARE(LocaleDayMonthYear(QDate(2000, 1, 5)), expected);
    QLocale::setDefault(QLocale::system());
}

QTEST_GUILESS_MAIN(tst_thaidates)
#include "tst_thaidates.moc"
