// Day separators and the full time of a bubble: today, yesterday, this
// year and other years, and where a separator goes.

#include "ui/day_label.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace quorrin;

namespace {

// Built in local time, so the expected texts hold in whatever time zone the machine runs. Seconds
// default to 0 for rows that don't depend on them.
QDateTime local(int y, int m, int d, int h, int min, int s = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s), Qt::LocalTime);
}

// The given local clock time on one fixed day, as seconds since the epoch. The fraction is added
// after the conversion, so local_stamp(9, 5, 59, 0.9) lies a tenth of a second before 09:06.
double local_stamp(int h, int m, int s, double fraction)
{
    return static_cast<double>(local(2024, 5, 6, h, m, s).toSecsSinceEpoch()) + fraction;
}

} // namespace

// Qt Test pairs each test with the slot of the same name plus "_data" and runs it once per row, so
// renaming one means renaming both. The current day is passed to day_label as an argument, which
// keeps the results independent of the real clock.
class TestDayLabel : public QObject {
    Q_OBJECT
private slots:
    void label_data();
    void label();
    void tooltip_data();
    void tooltip();
    void different_days_data();
    void different_days();
    void stamps_data();
    void stamps();
    void time_text_data();
    void time_text();
};

void TestDayLabel::label_data()
{
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QDate>("today");
    QTest::addColumn<QString>("text");
    const QDate today(2026, 12, 21);
    QTest::newRow("today") << today << today << QStringLiteral("今天");
    QTest::newRow("yesterday") << QDate(2026, 12, 20) << today << QStringLiteral("昨天");
    // Within the current year the year is left out, and the month and day carry no leading zero,
    // as the January row shows with 1月5日.
    QTest::newRow("this year") << QDate(2026, 12, 18) << today << QStringLiteral("12月18日 星期五");
    QTest::newRow("january this year") << QDate(2026, 1, 5) << today << QStringLiteral("1月5日 星期一");
    QTest::newRow("last year") << QDate(2025, 12, 18) << today << QStringLiteral("2025年12月18日 星期四");
    // Being the day before wins over the change of year. One day further back, the next row gets
    // the full date with its year.
    QTest::newRow("yesterday across the new year") << QDate(2026, 12, 31) << QDate(2027, 1, 1) << QStringLiteral("昨天");
    QTest::newRow("two days across the new year")
            << QDate(2026, 12, 30) << QDate(2027, 1, 1) << QStringLiteral("2026年12月30日 星期三");
    QTest::newRow("yesterday across a leap day") << QDate(2028, 2, 29) << QDate(2028, 3, 1) << QStringLiteral("昨天");
    // A day after today gets no word of its own: it is written as a date, without the year since
    // that is the same.
    QTest::newRow("a later day (clock ahead)") << QDate(2026, 12, 22) << today << QStringLiteral("12月22日 星期二");
    // Qt numbers Sunday as day 7, the end of the range for a table of weekday names.
    QTest::newRow("sunday") << QDate(2026, 12, 27) << today << QStringLiteral("12月27日 星期日");
    QTest::newRow("invalid day") << QDate() << today << QString();
}

void TestDayLabel::label()
{
    QFETCH(QDate, day);
    QFETCH(QDate, today);
    QFETCH(QString, text);
    QCOMPARE(day_label(day, today), text);
}

void TestDayLabel::tooltip_data()
{
    QTest::addColumn<QDateTime>("stamp");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QString>("clock");
    QTest::newRow("afternoon") << local(2026, 12, 18, 14, 5, 9) << QStringLiteral("2026年12月18日 星期五 14:05:09")
                               << QStringLiteral("14:05");
    QTest::newRow("just before midnight") << local(2025, 12, 31, 23, 59, 59)
                                          << QStringLiteral("2025年12月31日 星期三 23:59:59") << QStringLiteral("23:59");
    // The hour keeps two digits in both texts, while the month and day in the tooltip stay
    // unpadded.
    QTest::newRow("midnight") << local(2026, 1, 1, 0, 0, 0) << QStringLiteral("2026年1月1日 星期四 00:00:00")
                              << QStringLiteral("00:00");
    QTest::newRow("invalid") << QDateTime() << QString() << QString();
}

void TestDayLabel::tooltip()
{
    QFETCH(QDateTime, stamp);
    QFETCH(QString, tooltip);
    QFETCH(QString, clock);
    QCOMPARE(stamp_tooltip(stamp), tooltip);
    QCOMPARE(stamp_clock(stamp), clock);
}

void TestDayLabel::different_days_data()
{
    QTest::addColumn<QDateTime>("earlier");
    QTest::addColumn<QDateTime>("later");
    QTest::addColumn<bool>("different");
    QTest::newRow("same minute") << local(2026, 12, 18, 9, 0) << local(2026, 12, 18, 9, 0, 30) << false;
    // Nearly 24 hours apart and still one day; the next row is one second apart and two days. The
    // calendar date decides, not the time elapsed.
    QTest::newRow("morning and night") << local(2026, 12, 18, 0, 0) << local(2026, 12, 18, 23, 59, 59) << false;
    QTest::newRow("across midnight") << local(2026, 12, 18, 23, 59, 59) << local(2026, 12, 19, 0, 0, 0) << true;
    QTest::newRow("across the new year") << local(2025, 12, 31, 23, 59) << local(2026, 1, 1, 0, 1) << true;
    // Comparing just the day and month, or the day of the year, would miss this one.
    QTest::newRow("same day and month, other year") << local(2025, 12, 18, 12, 0) << local(2026, 12, 18, 12, 0) << true;
    // The dates must be compared in local time. At UTC+13, local noon is 23:00 of the previous day
    // in UTC, so reading the date straight from the UTC value would report a change of day.
    QTest::newRow("in UTC, same local day")
            << local(2026, 6, 1, 12, 0).toUTC() << local(2026, 6, 1, 13, 0) << false;
    // An unknown time on one side counts as no change of day.
    QTest::newRow("invalid") << QDateTime() << local(2026, 12, 18, 9, 0) << false;
}

void TestDayLabel::different_days()
{
    QFETCH(QDateTime, earlier);
    QFETCH(QDateTime, later);
    QFETCH(bool, different);
    QCOMPARE(on_different_days(earlier, later), different);
}

void TestDayLabel::stamps_data()
{
    QTest::addColumn<double>("ts");
    QTest::addColumn<QDateTime>("time");
    const QDateTime noon = local(2026, 12, 18, 12, 30, 15);
    QTest::newRow("whole seconds") << double(noon.toSecsSinceEpoch()) << noon;
    // A quarter has an exact binary form, so the sum loses nothing and must give exactly 250 ms.
    QTest::newRow("fractions") << double(noon.toSecsSinceEpoch()) + 0.25 << noon.addMSecs(250);
    // This value and the two below it don't fit an integer count of milliseconds, and converting
    // such a double is undefined in C++. They have to come back as an invalid time.
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << QDateTime();
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << QDateTime();
    QTest::newRow("far beyond any date") << 1e300 << QDateTime();
}

void TestDayLabel::stamps()
{
    QFETCH(double, ts);
    QFETCH(QDateTime, time);
    const QDateTime got = stamp_time(ts);
    QCOMPARE(got.isValid(), time.isValid());
    // An invalid result has no moment to compare, so matching validity is enough for those rows.
    if (time.isValid())
        QCOMPARE(got, time);
}

void TestDayLabel::time_text_data()
{
    QTest::addColumn<QString>("json");   // parsed, so "absent" is null
    QTest::addColumn<double>("number");  // used when json is empty
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << "null" << 0.0 << "";
    // Zero stands for no time. Formatted as a stamp, it would show the clock time of the epoch.
    QTest::newRow("zero") << "0" << 0.0 << "";
    QTest::newRow("zero double") << "0.0" << 0.0 << "";
    QTest::newRow("text") << R"("1715000000")" << 0.0 << "";
    QTest::newRow("true") << "true" << 0.0 << "";
    QTest::newRow("array") << "[1]" << 0.0 << "";
    QTest::newRow("far future") << "1e300" << 0.0 << "";
    QTest::newRow("far past") << "-1e300" << 0.0 << "";
    // JSON has no notation for NaN or infinity, so these rows leave the text empty and pass the
    // number directly.
    QTest::newRow("nan") << "" << std::numeric_limits<double>::quiet_NaN() << "";
    QTest::newRow("infinity") << "" << std::numeric_limits<double>::infinity() << "";
    // The clock is cut, not rounded: 59.9 seconds past 09:05 stays 09:05.
    QTest::newRow("seconds dropped") << "" << local_stamp(9, 5, 59, 0.9) << "09:05";
    QTest::newRow("midnight") << "" << local_stamp(0, 0, 0, 0.0) << "00:00";
    QTest::newRow("last minute") << "" << local_stamp(23, 59, 30, 0.5) << "23:59";
}

void TestDayLabel::time_text()
{
    QFETCH(QString, json);
    QFETCH(double, number);
    QFETCH(QString, expected);
    // An empty text is not valid JSON and would fail to parse, so it selects the number column
    // instead.
    const Json ts = json.isEmpty() ? Json(number) : Json::parse(json.toStdString());
    QCOMPARE(format_time(ts), expected);
}

QTEST_GUILESS_MAIN(TestDayLabel)
#include "tst_day_label.moc"
