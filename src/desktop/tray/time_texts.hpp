#pragma once

// The time texts of the tray menu: clock times, weekdays and dates in local
// time when the local offset is known, "in 2h 05m" style texts relative to
// now when it is not. Pure functions, any thread; every sum saturates.

#include <cstdint>
#include <string>

namespace zorla::desktop::tray {

/// The clock the menu is worded with.
struct MenuClock {
    /// The local UTC offset is known; when false every time is relative.
    bool known = false;
    /// Seconds added to a unix time to get local time (only when `known`).
    std::int64_t utc_offset_seconds = 0;
    /// The current time, unix seconds.
    std::uint64_t now_seconds = 0;
    bool twelve_hour = false;
};

/// A moment of the proleptic Gregorian calendar.
struct CivilTime {
    std::int64_t year = 1970;
    /// 1 to 12.
    unsigned month = 1;
    /// 1 to 31.
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    /// 0 is Sunday.
    unsigned weekday = 4;
    /// Days since 1970-01-01 (negative before).
    std::int64_t day_number = 0;

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

/// The civil time of `t` + `offset` seconds (floor division, so times
/// before 1970 fall on the day before).
CivilTime civil_time(std::int64_t t, std::int64_t offset);

/// "7:05 pm" (twelve-hour; hour 0 shown as 12) or "19:05".
std::string clock_text(const CivilTime& time, bool twelve_hour);

/// "Sun" to "Sat", "Jan" to "Dec".
const char* weekday_abbreviation(unsigned weekday);
const char* month_abbreviation(unsigned month);

/// `t` cut to its whole minute, relative to `now`: "in 2d 3h", "in 1h 05m",
/// "in 7m" (at least one minute), "now" once `now` is not before it, and
/// "soon" when the cut time cannot be written as a date-time.
std::string relative_until(std::int64_t t, std::int64_t now);

/// A reset or block time as the menu shows it: relative without a known
/// clock; else its clock time within a day, "Tue 7:05 pm" within six days,
/// "Mar 4" later this year, "Mar 4, 2027" in another year.
std::string format_menu_timestamp(std::int64_t t, const MenuClock& clock);

/// The start time of the services: its clock time today, "Tue 7:05 pm" one
/// to five days ago (or for a start in the future), "Mar 4" longer ago;
/// without a known clock the time elapsed ("2h 05m ago", "just now").
std::string services_start_text(std::int64_t started_at, const MenuClock& clock);

/// `value` as a signed count, the largest one for values beyond it.
std::int64_t saturating_signed(std::uint64_t value);

}  // namespace zorla::desktop::tray
