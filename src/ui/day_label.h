#pragma once

// Texts about when a message was sent: the separator between two days of
// the conversation and the full time shown when hovering a bubble.

#include "protocol/json.h"

#include <QDate>
#include <QDateTime>
#include <QString>

namespace quorrin {

// A row's time stamp (seconds since the epoch) as local time; invalid for
// a stamp that is not a finite number in the range of dates.
QDateTime stamp_time(double ts);

// The separator's text for `day` seen on `today`: "今天", "昨天",
// "12月18日 星期五" within the current year and "2025年12月18日 星期四"
// otherwise. Empty for an invalid day.
QString day_label(const QDate& day, const QDate& today);

// The full date and time of a bubble, e.g. "2026年12月18日 星期五 14:05:09";
// empty when invalid.
QString stamp_tooltip(const QDateTime& stamp);

// A row's "ts" as "HH:MM" in local time; empty for an absent, zero or
// unusable stamp.
QString format_time(const Json& ts);

// The bubble's own short time, "HH:MM" in local time.
QString stamp_clock(const QDateTime& stamp);

// Whether two neighbouring items fall on different local days, so that a
// separator goes between them. False when either stamp is invalid.
bool on_different_days(const QDateTime& earlier, const QDateTime& later);

// "星期一" ... "星期日" for Qt's day of the week (1 = Monday); empty outside 1..7.
QString weekday_name(int day_of_week);

} // namespace quorrin
