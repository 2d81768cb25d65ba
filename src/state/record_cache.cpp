#include "state/record_cache.hpp"

#include <algorithm>
#include <ctime>

namespace zorla::state {

namespace {

/// File times come from a clock that moves in ticks (a few milliseconds at
/// most on Linux): a version whose times lie less than this before a
/// listing began could be followed by a write with the same times.
constexpr std::int64_t k_tick_margin_ns = 25'000'000;
/// File systems that keep whole seconds (no nanoseconds at all) may round
/// to two of them.
constexpr std::int64_t k_whole_second_margin_ns = 2'000'000'000;

}  // namespace

bool has_json_extension(std::string_view name) {
    // The extension of ".json" itself is empty: a leading dot starts no
    // extension.
    return name.size() > 5 && name.ends_with(".json");
}

std::int64_t wall_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return platform::nanoseconds_of(now);
}

bool version_is_settled(const FileVersion& version, std::int64_t listing_started_ns) {
    const bool whole_seconds = version.modified_ns % 1'000'000'000 == 0 && version.changed_ns % 1'000'000'000 == 0;
    const std::int64_t margin = whole_seconds ? k_whole_second_margin_ns : k_tick_margin_ns;
    const std::int64_t latest = std::max(version.modified_ns, version.changed_ns);
    return latest < listing_started_ns - margin;
}

}  // namespace zorla::state
