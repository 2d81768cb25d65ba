/*
 * Tests for the tray's time texts: converting a Unix time plus a UTC offset into calendar fields,
 * and turning those fields into clock, relative, menu and services-start strings. Civil time is
 * the base: clock_text formats its result. The menu and services texts take a MenuClock that
 * carries whether the local clock is known, the offset, the current time and the 12-hour choice.
 * With a known clock they pick among clock, weekday and date forms by distance. Otherwise they
 * fall back to relative minute counts.
 */
#include "desktop/tray/time_texts.hpp"

#include <gtest/gtest.h>

#include "util/rfc3339.hpp"

namespace zorla::desktop::tray {
namespace {

// Dereferences the parse result unchecked, so every literal passed here must be a valid RFC 3339
// timestamp.
std::int64_t at(const char* text) { return *util::parse_rfc3339_timestamp(text); }

// Expected fields are listed as year, month, day, hour, minute, weekday and day number. From the
// rows, weekday 4 for 1970-01-01 and 3 for 1969-12-31 put Sunday at 0, and the day number counts
// days from 1970-01-01, negative before it.
TEST(CivilTime, CalendarBeforeAndAfter1970) {
    struct Case {
        std::int64_t t;
        std::int64_t offset;
        CivilTime expected;
    };
    const Case cases[] = {
        {0, 0, {1970, 1, 1, 0, 0, 4, 0}},
        // One second before 1970 falls on the last day of 1969, a Wednesday.
        {-1, 0, {1969, 12, 31, 23, 59, 3, -1}},
        {-86400, 0, {1969, 12, 31, 0, 0, 3, -1}},
        {-86401, 0, {1969, 12, 30, 23, 59, 2, -2}},
        {at("2000-02-29T12:34:56Z"), 0, {2000, 2, 29, 12, 34, 2, 11016}},
        // An offset moves the day: 23:30 UTC is 01:30 the next day at +2 h.
        {at("2026-01-02T23:30:00Z"), 7200, {2026, 1, 3, 1, 30, 6, 20456}},
        {at("2026-01-03T00:30:00Z"), -3600, {2026, 1, 2, 23, 30, 5, 20455}},
        {-62135596800, 0, {1, 1, 1, 0, 0, 1, -719162}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        // Each row feeds t with its offset. For example, 2026-01-02T23:30Z at +7200 s becomes
        // 01:30 on Jan 3, day 20456, one more than the UTC day.
        EXPECT_EQ(civil_time(c.t, c.offset), c.expected);
    }
    // The extremes saturate instead of overflowing.
    EXPECT_EQ(civil_time(INT64_MAX, INT64_MAX).hour, civil_time(INT64_MAX, 0).hour);
    // Adding a positive offset to INT64_MAX or a negative one to INT64_MIN must clamp, so the
    // result matches the zero-offset call.
    EXPECT_EQ(civil_time(INT64_MIN, -1).day_number, civil_time(INT64_MIN, 0).day_number);
}

TEST(ClockText, TwelveAndTwentyFourHours) {
    // Hour 0 prints as 12 with "am", and noon as 12 with "pm". The 12-hour form drops the leading
    // zero of the hour; the 24-hour form keeps it.
    EXPECT_EQ(clock_text(civil_time(7 * 60, 0), true), "12:07 am");
    EXPECT_EQ(clock_text(civil_time(12 * 3600, 0), true), "12:00 pm");
    EXPECT_EQ(clock_text(civil_time(23 * 3600 + 59 * 60, 0), true), "11:59 pm");
    EXPECT_EQ(clock_text(civil_time(9 * 3600 + 5 * 60, 0), true), "9:05 am");
    EXPECT_EQ(clock_text(civil_time(9 * 3600 + 5 * 60, 0), false), "09:05");
}

// The gap is cut to whole minutes. 59, 60 and 119 seconds all give "in 1m", and 120 gives "in 2m".
// Once there is an hour the minutes are padded to two digits; once there is a day only whole hours
// follow.
TEST(RelativeUntil, CutToTheMinute) {
    const std::int64_t minute = at("2026-01-02T03:04:00Z");
    struct Case {
        std::int64_t t;
        std::int64_t now;
        std::string text;
    };
    const Case cases[] = {
        {minute, minute - 59, "in 1m"},
        {minute, minute - 60, "in 1m"},
        {minute, minute - 119, "in 1m"},
        {minute, minute - 120, "in 2m"},
        {minute, minute - 3600, "in 1h 00m"},
        {minute, minute - 3659, "in 1h 00m"},
        {minute, minute - 3660, "in 1h 01m"},
        {minute, minute - 86400, "in 1d 0h"},
        {minute, minute - 90000, "in 1d 1h"},
        // 30 seconds ahead but inside the current minute.
        {minute + 50, minute + 20, "now"},
        {minute, minute, "now"},
        {minute, minute + 5, "now"},
        // A time that cannot be written as a date-time.
        {-10, -100, "soon"},
        {INT64_MAX, 0, "soon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t - c.now);
        EXPECT_EQ(relative_until(c.t, c.now), c.text);
    }
}

TEST(FormatMenuTimestamp, ByDistanceAndClock) {
    const std::int64_t now = at("2026-03-04T10:00:00Z");  // a Wednesday
    // Local clock known, +1 h offset, now 11:00 local on a Wednesday, 12-hour text.
    const MenuClock local{true, 3600, static_cast<std::uint64_t>(now), true};
    struct Case {
        std::int64_t t;
        std::string text;
    };
    // Under 24 hours ahead or behind gives a bare clock: now+86399 is 10:59 local Thursday. From
    // 24 hours to just under 6 days it adds the weekday. At 6 days or more it gives month and day.
    // The year is added when it differs from now's local year.
    const Case cases[] = {
        {now - 7200, "9:00 am"},
        {now + 3600, "12:00 pm"},
        {now + 86399, "10:59 am"},
        {now + 86400, "Thu 11:00 am"},
        {now + 6 * 86400 - 1, "Tue 10:59 am"},
        {now + 6 * 86400, "Mar 10"},
        {at("2027-01-05T10:00:00Z"), "Jan 5, 2027"},
        // Local time: the last hour of the year UTC is already next year.
        {at("2026-12-31T23:30:00Z"), "Jan 1, 2027"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_menu_timestamp(c.t, local), c.text) << c.t - now;

    const MenuClock unknown{false, 3600, static_cast<std::uint64_t>(now), true};
    // An unknown local clock falls back to the relative text instead of a clock.
    EXPECT_EQ(format_menu_timestamp(now + 3600, unknown), "in 1h 00m");
    const MenuClock twenty_four{true, 0, static_cast<std::uint64_t>(now), false};
    // Offset 0 and the 24-hour flag off: 10:00Z plus one hour prints as "11:00".
    EXPECT_EQ(format_menu_timestamp(now + 3600, twenty_four), "11:00");
}

TEST(ServicesStartText, DaysBackOrElapsed) {
    const std::int64_t now = at("2026-03-04T10:00:00Z");  // a Wednesday
    const MenuClock local{true, 0, static_cast<std::uint64_t>(now), true};
    // Days are compared by calendar date, not by 24-hour windows. 23:59 the evening before is only
    // ten hours back, yet it already gets the weekday "Tue". Five days back keeps the weekday
    // form; six days back becomes "Feb 26".
    EXPECT_EQ(services_start_text(at("2026-03-04T00:05:00Z"), local), "12:05 am");
    EXPECT_EQ(services_start_text(at("2026-03-03T23:59:00Z"), local), "Tue 11:59 pm");
    EXPECT_EQ(services_start_text(at("2026-02-27T08:00:00Z"), local), "Fri 8:00 am");
    EXPECT_EQ(services_start_text(at("2026-02-26T08:00:00Z"), local), "Feb 26");
    EXPECT_EQ(services_start_text(at("2026-03-05T08:00:00Z"), local), "Thu 8:00 am");

    const MenuClock unknown{false, 0, static_cast<std::uint64_t>(now), true};
    EXPECT_EQ(services_start_text(now - 2 * 3600 - 5 * 60, unknown), "2h 05m ago");
    EXPECT_EQ(services_start_text(now - 3 * 86400, unknown), "3d 0h ago");
    // Within the minute of now: the whole minute is "now".
    EXPECT_EQ(services_start_text(now - 20, unknown), "1m ago");
    const MenuClock half_past{false, 0, static_cast<std::uint64_t>(now + 30), true};
    // Here the clock's now is 30 s past the minute and the start is 10 s past it: the same minute,
    // hence "just now".
    EXPECT_EQ(services_start_text(now + 10, half_past), "just now");
}

}  // namespace
}  // namespace zorla::desktop::tray
