/*
 * Builds filtered, reordered or parsed lists from run records, telemetry text, feature flags, OTLP
 * header text and version strings; each function returns a new vector.
 */
#include "daemon/collections.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace zorla::daemon {

std::vector<const records::RunRecord*> collect_queued_or_running(const std::vector<records::RunRecord>& runs) {
    std::vector<const records::RunRecord*> active;
    active.reserve(4);
    for (const auto& run : runs) {
        if (run.status == "running" || run.status == "queued") active.push_back(&run);
    }
    return active;
}

std::vector<records::TelemetryEvent> parse_telemetry_lines(std::string_view text, std::size_t limit) {
    std::vector<std::string_view> lines;
    // All lines are split first so they can be walked from the end. "a\nb\n" gives "a" and "b"
    // with no trailing empty line, while "a\n\nb" gives "a", "" and "b".
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A '\r' is dropped only before '\n', so a last line without a newline keeps a trailing
        // '\r'.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    std::vector<records::TelemetryEvent> events;
    std::size_t walked = 0;
    // Every line walked counts, parsed or not: for "a\n\nb" with limit 2 only "b" and the empty
    // line are tried.
    for (auto line = lines.rbegin(); line != lines.rend() && walked < limit; ++line, ++walked) {
        if (auto event = records::deserialize_telemetry_event(*line); event.ok()) events.push_back(std::move(*event));
    }
    return events;
}

std::vector<records::TelemetryEvent> collect_telemetry_batch(const std::vector<records::TelemetryEvent>& newest_first) {
    return {newest_first.rbegin(), newest_first.rend()};
}

std::vector<records::FeatureFlag> sort_feature_flags(const std::vector<records::FeatureFlag>& flags) {
    std::vector<records::FeatureFlag> sorted = flags;
    // std::string compares bytes as unsigned char, a prefix first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const records::FeatureFlag& a, const records::FeatureFlag& b) { return a.key < b.key; });
    return sorted;
}

std::vector<std::pair<std::string, std::string>> collect_otlp_headers(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (;;) {
        const std::size_t comma = text.find(',');
        // For " a = 1 ,b=,=x,c" the result is (a, 1) and (b, ""). "=x" has an empty key and "c"
        // has no '='; a trailing comma leaves an empty piece that is skipped.
        const std::string_view piece = text.substr(0, comma);
        if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
            const std::string_view key = trim(piece.substr(0, equals));
            if (!key.empty()) pairs.emplace_back(std::string(key), std::string(trim(piece.substr(equals + 1))));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pairs;
}

std::vector<std::uint64_t> collect_version_parts(std::string_view version) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t dot = version.find('.');
        const std::string_view piece = version.substr(0, dot);
        std::uint64_t value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') break;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests for overflow before multiplying: (max − 6) / 10 is 1844674407370955160, so
            // 1844674407370955161 followed by a 6 gives 0, while the same value followed by a 5
            // reaches exactly the maximum.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                value = 0;
                break;
            }
            value = value * 10 + digit;
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace zorla::daemon
