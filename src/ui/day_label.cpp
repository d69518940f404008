/*
 * Turns message time stamps into local times and the Chinese date texts shown with them.
 * stamp_time makes a QDateTime from seconds, which the tooltip, clock and day comparison read;
 * format_time goes from JSON straight to text. Unusable input becomes an invalid time, an empty
 * text or false, so callers need no error path. Zero is a real time to stamp_time but gives no
 * text in format_time.
 */
#include "ui/day_label.h"

#include <cmath>

namespace quorrin {

QDateTime stamp_time(double ts)
{
    // About 9999-12-31; a stamp beyond it (or not a number) is no time.
    constexpr double LATEST = 253402300799.0;
    // Checked before the conversion, so the product in milliseconds always fits llround and
    // qint64.
    if (!std::isfinite(ts) || ts < -LATEST || ts > LATEST)
        return {};
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(ts * 1000.0)), Qt::LocalTime);
}

QString weekday_name(int day_of_week)
{
    // One UTF-16 unit per day, so day 7 reads index 6, "日".
    static constexpr char16_t NAMES[] = u"一二三四五六日";
    if (day_of_week < 1 || day_of_week > 7)
        return {};
    return QStringLiteral("星期") + QChar(NAMES[day_of_week - 1]);
}

QString day_label(const QDate& day, const QDate& today)
{
    if (!day.isValid())
        return {};
    if (today.isValid()) {
        if (day == today)
            return QStringLiteral("今天");
        // Tested before the year: on 1 January, 31 December is still "昨天".
        if (day == today.addDays(-1))
            return QStringLiteral("昨天");
    }
    const QString month_day = QStringLiteral("%1月%2日 %3").arg(day.month()).arg(day.day()).arg(weekday_name(day.dayOfWeek()));
    if (today.isValid() && day.year() == today.year())
        return month_day;
    return QStringLiteral("%1年").arg(day.year()) + month_day;
}

QString stamp_tooltip(const QDateTime& stamp)
{
    if (!stamp.isValid())
        return {};
    const QDateTime local = stamp.toLocalTime();
    const QDate day = local.date();
    return QStringLiteral("%1年%2月%3日 %4 %5")
            .arg(day.year())
            .arg(day.month())
            .arg(day.day())
            .arg(weekday_name(day.dayOfWeek()), local.time().toString(QStringLiteral("HH:mm:ss")));
}

QString format_time(const Json& ts)
{
    // Years 1 to 9999: the range every local-time conversion accepts.
    constexpr double MIN_TS = -62135596800.0;
    constexpr double MAX_TS = 253402300799.0;
    if (!ts.is_number())
        return QString();
    const double seconds = ts.get<double>();
    if (!std::isfinite(seconds) || seconds == 0.0 || seconds < MIN_TS || seconds > MAX_TS)
        return QString();
    // Floor, not truncation: -0.5 becomes second -1, in the minute before the epoch, where a plain
    // cast would give 0.
    const auto whole = static_cast<qint64>(std::floor(seconds));
    const QDateTime local = QDateTime::fromSecsSinceEpoch(whole).toLocalTime();
    if (!local.isValid())
        return QString();
    return local.toString(QStringLiteral("HH:mm"));
}

QString stamp_clock(const QDateTime& stamp)
{
    if (!stamp.isValid())
        return {};
    return stamp.toLocalTime().time().toString(QStringLiteral("HH:mm"));
}

bool on_different_days(const QDateTime& earlier, const QDateTime& later)
{
    if (!earlier.isValid() || !later.isValid())
        return false;
    // Calendar dates count, not elapsed time: 23:59 and 00:01 differ though two minutes apart.
    return earlier.toLocalTime().date() != later.toLocalTime().date();
}

} // namespace quorrin
