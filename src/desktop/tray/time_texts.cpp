/*
 * Turns unix seconds into the texts the tray menu shows. `civil_time` splits a time plus an offset
 * into calendar fields with floor division and saturating sums, so times before 1970 and values
 * near the 64-bit limits still give a result. `clock_text` and the abbreviation tables word those
 * fields, and `format_menu_timestamp` and `services_start_text` pick a wording from how far the
 * time lies from now. When the local offset is unknown, both fall back to `relative_until`, which
 * compares whole minutes.
 */
#include "desktop/tray/time_texts.hpp"

#include <cstdio>
#include <limits>

#include "util/rfc3339.hpp"

namespace zorla::desktop::tray {

namespace {

constexpr std::int64_t k_day = 86400;
constexpr std::int64_t k_hour = 3600;
constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

// On overflow both operands share a sign, so the sign of `b` tells which limit to clamp to.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? k_max : k_min;
    return sum;
}

// Subtracting a negative `b` can only overflow upward, and a positive one only downward.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? k_max : k_min;
    return difference;
}

// C++ division truncates toward zero. Example: -1 / 86400 gives 0 with remainder -1, and the signs
// differ, so the result becomes -1, the day before 1970-01-01.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A negative `snprintf` result (an encoding error) yields an empty string rather than a negative
// length.
std::string format(const char* pattern, auto... values) {
    char buffer[96];
    const int length = std::snprintf(buffer, sizeof buffer, pattern, values...);
    return std::string(buffer, length < 0 ? 0 : static_cast<std::size_t>(length));
}

}  // namespace

std::int64_t saturating_signed(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(k_max) ? k_max : static_cast<std::int64_t>(value);
}

CivilTime civil_time(std::int64_t t, std::int64_t offset) {
    const std::int64_t s = saturating_add(t, offset);
    CivilTime time;
    time.day_number = floor_div(s, k_day);
    // The seconds of the day, 0 to 86399, without forming 86400 times the
    // day number (which overflows at the extremes).
    const std::int64_t remainder = s % k_day;
    const std::int64_t seconds = remainder < 0 ? remainder + k_day : remainder;
    time.hour = static_cast<unsigned>(seconds / k_hour);
    time.minute = static_cast<unsigned>((seconds % k_hour) / 60);
    // Day 0 (1970-01-01) gives (0 + 11) % 7 = 4, Thursday. The +11 keeps C++'s negative remainders
    // non-negative: day -1 gives (-1 + 11) % 7 = 3, Wednesday.
    time.weekday = static_cast<unsigned>(((time.day_number % 7) + 11) % 7);
    // Days to year, month and day of the proleptic Gregorian calendar, in
    // eras of 400 years starting on March 1st.
    const std::int64_t z = time.day_number + 719468;
    const std::int64_t era = floor_div(z, 146097);
    // 146097 is the number of days in 400 Gregorian years, so `day_of_era` runs from 0 to 146096.
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    time.day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
    time.month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
    // Months are counted from March, so January and February belong to the next calendar year.
    time.year = year_of_era + era * 400 + (time.month <= 2 ? 1 : 0);
    return time;
}

std::string clock_text(const CivilTime& time, bool twelve_hour) {
    if (!twelve_hour) return format("%02u:%02u", time.hour, time.minute);
    const unsigned hour = time.hour % 12 == 0 ? 12 : time.hour % 12;
    return format("%u:%02u %s", hour, time.minute, time.hour < 12 ? "am" : "pm");
}

const char* weekday_abbreviation(unsigned weekday) {
    static constexpr const char* k_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return k_names[weekday % 7];
}

const char* month_abbreviation(unsigned month) {
    static constexpr const char* k_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return k_names[(month + 11) % 12];
}

std::string relative_until(std::int64_t t, std::int64_t now) {
    const CivilTime cut = civil_time(t, 0);
    // Writing the time with zero seconds and parsing it back cuts `t` to its whole minute. A year
    // that does not fit the pattern fails to parse and reads "soon".
    const std::string minute_text = format("%04lld-%02u-%02uT%02u:%02u:00Z", static_cast<long long>(cut.year), cut.month,
                                           cut.day, cut.hour, cut.minute);
    const std::optional<std::int64_t> target = util::parse_rfc3339_timestamp(minute_text);
    if (!target) return "soon";
    if (now >= *target) return "now";
    const std::int64_t d = saturating_sub(*target, now);
    if (d >= k_day) return format("in %lldd %lldh", static_cast<long long>(d / k_day), static_cast<long long>((d % k_day) / k_hour));
    // Example: d = 7500 gives 7500 / 3600 = 2 hours and (7500 % 3600) / 60 = 5 minutes, "in 2h
    // 05m".
    if (d >= k_hour) return format("in %lldh %02lldm", static_cast<long long>(d / k_hour), static_cast<long long>((d % k_hour) / 60));
    const std::int64_t minutes = d / 60;
    // Under a minute, for example 30 s, still reads "in 1m", because "now" is reserved for a
    // target already reached.
    return format("in %lldm", static_cast<long long>(minutes < 1 ? 1 : minutes));
}

std::string format_menu_timestamp(std::int64_t t, const MenuClock& clock) {
    const std::int64_t now = saturating_signed(clock.now_seconds);
    if (!clock.known) return relative_until(t, now);
    const CivilTime time = civil_time(t, clock.utc_offset_seconds);
    // Past times count as zero ahead, so they take the clock-time branch.
    const std::int64_t ahead = t > now ? saturating_sub(t, now) : 0;
    if (ahead < k_day) return clock_text(time, clock.twelve_hour);
    if (ahead >= 6 * k_day) {
        if (time.year == civil_time(now, clock.utc_offset_seconds).year)
            return format("%s %u", month_abbreviation(time.month), time.day);
        return format("%s %u, %lld", month_abbreviation(time.month), time.day, static_cast<long long>(time.year));
    }
    return std::string(weekday_abbreviation(time.weekday)) + " " + clock_text(time, clock.twelve_hour);
}

std::string services_start_text(std::int64_t started_at, const MenuClock& clock) {
    const std::int64_t now = saturating_signed(clock.now_seconds);
    if (!clock.known) {
        // The arguments are swapped, so the current minute is the target and the start is the
        // reference: "in 2h 05m" measures the time since the start.
        std::string elapsed = relative_until(now, started_at);
        // Started within the current minute: "now ago" would read oddly.
        if (elapsed == "now") return "just now";
        for (std::size_t at = elapsed.find("in "); at != std::string::npos; at = elapsed.find("in ", at)) elapsed.erase(at, 3);
        return elapsed + " ago";
    }
    const CivilTime start = civil_time(started_at, clock.utc_offset_seconds);
    // Days are compared by local day number, not by 24-hour spans: a start at 23:50 seen at 00:10
    // is one day ago. A future start gives a negative count and takes the weekday branch.
    const std::int64_t days = saturating_sub(civil_time(now, clock.utc_offset_seconds).day_number, start.day_number);
    if (days == 0) return clock_text(start, clock.twelve_hour);
    if (days >= 6) return format("%s %u", month_abbreviation(start.month), start.day);
    return std::string(weekday_abbreviation(start.weekday)) + " " + clock_text(start, clock.twelve_hour);
}

}  // namespace zorla::desktop::tray
