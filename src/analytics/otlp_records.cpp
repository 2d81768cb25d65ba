/*
 * Turns lines of an OTLP/JSON log file into flat records. Each export's resourceLogs, scopeLogs
 * and logRecords are walked in document order, and every record keeps a millisecond time, a
 * severity, its string body and its attributes. Unreadable fields fall back to defaults instead of
 * failing. The file reader walks lines backwards with one reused json::Document, stops once enough
 * records are found, and then restores file order.
 */
#include "analytics/otlp_records.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "analytics/input_files.hpp"

namespace zorla::analytics {

namespace {

/// `timeUnixNano`: a text of an optional "+" and decimal digits below 2^128.
OtlpTimeMs time_ms_of(json::View value) {
    auto text = value.string();
    if (!text) return 0;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    OtlpTimeMs nanos = 0;
    // The accumulator is 128 bits, and the check inside the loop returns 0 for the whole value
    // instead of wrapping. For example, "1700000000123456789" gives 1700000000123 ms.
    const OtlpTimeMs max = ~OtlpTimeMs{0};
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<OtlpTimeMs>(c - '0');
        if (nanos > (max - digit) / 10) return 0;
        nanos = nanos * 10 + digit;
    }
    // Integer division truncates: 1999999 ns gives 1 ms.
    return nanos / 1000000;
}

/// A whole number written without sign, fraction or exponent that fits 64
/// bits gives its lowest 8 bits; anything else is INFO.
std::uint8_t severity_of(json::View value) {
    // Signed and textual values count as absent: -1 or "17" both give INFO (9).
    if (value.kind() != json::View::Kind::unsigned_integer) return 9;
    // Masking keeps only the low byte, so 273 (256 + 17) gives 17.
    return static_cast<std::uint8_t>(value.unsigned_value() & 0xFF);
}

/// An optional "+" or "-" and decimal digits fitting a signed 64-bit integer.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A negative magnitude may reach one past INT64_MAX, so "-9223372036854775808" is accepted
    // while the same digits with "+" are not.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (parsed.ec != std::errc() || magnitude > limit) return std::nullopt;
    // ~magnitude + 1 negates in unsigned arithmetic, which avoids negating INT64_MIN as a signed
    // value.
    return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

json::Value attribute_value(json::View value) {
    if (value.has("stringValue")) return value.get("stringValue").to_value();
    if (value.has("boolValue")) return value.get("boolValue").to_value();
    // Only a string intValue is read here; a numeric one falls through to the checks below. A
    // string that does not parse is kept as its text, so the attribute is not lost.
    if (const auto text = value.get("intValue").string()) {
        if (const auto number = signed_decimal(*text)) return static_cast<json::Value::number_integer_t>(*number);
        return std::string(*text);
    }
    if (value.has("doubleValue")) return value.get("doubleValue").to_value();
    // Any other shape keeps the whole value object as it stands.
    return value.to_value();
}

OtlpLogRecord record_of(json::View entry) {
    OtlpLogRecord record;
    record.time_ms = time_ms_of(entry.get("timeUnixNano"));
    record.severity_number = severity_of(entry.get("severityNumber"));
    if (const auto message = entry.get("body").get("stringValue").string()) record.message = std::string(*message);
    entry.get("attributes").for_each_element([&](json::View attribute) {
        const auto key = attribute.get("key").string();
        if (!key || !attribute.has("value")) return;
        record.attributes.insert_or_assign(std::string(*key), attribute_value(attribute.get("value")));
    });
    return record;
}

}  // namespace

std::vector<OtlpLogRecord> parse_otlp_log_line(json::View line) {
    std::vector<OtlpLogRecord> records;
    line.get("resourceLogs").for_each_element([&](json::View resource) {
        resource.get("scopeLogs").for_each_element([&](json::View scope) {
            scope.get("logRecords").for_each_element([&](json::View entry) { records.push_back(record_of(entry)); });
        });
    });
    return records;
}

std::vector<OtlpLogRecord> read_recent_otlp_records(const std::filesystem::path& path, std::size_t limit) {
    if (limit == 0) return {};
    // Only the newest records are kept, so the lines are read and parsed
    // from the end until enough were found.
    std::vector<std::vector<OtlpLogRecord>> lines;
    std::size_t found = 0;
    json::Document document;
    for_each_log_line_backwards(path, [&](std::string_view line) {
        // A line that is not JSON is passed over, and returning true keeps the reading going.
        if (!document.parse(line)) return true;
        auto records = parse_otlp_log_line(document.root());
        found += records.size();
        if (!records.empty()) lines.push_back(std::move(records));
        // Stopping counts whole lines, so the last line read can push found past limit. With limit
        // 80 and lines of 50 and then 40 records, found is 90.
        return found < limit;
    });
    std::vector<OtlpLogRecord> kept;
    kept.reserve(std::min(found, limit));
    // The surplus lies in the oldest line read, lines.back(). Walking from the back drops its
    // first found - limit records (10 in the example above) and keeps the other 80 in file order.
    std::size_t skip = found > limit ? found - limit : 0;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        for (OtlpLogRecord& record : *line) {
            if (skip > 0) {
                --skip;
                continue;
            }
            kept.push_back(std::move(record));
        }
    }
    return kept;
}

std::string otlp_time_text(OtlpTimeMs time) {
    char digits[40];
    std::size_t size = 0;
    do {
        // Digits are produced least significant first, and 40 bytes cover the 39 digits of 2^128 -
        // 1. The do-while loop gives "0" for zero.
        digits[size++] = static_cast<char>('0' + static_cast<int>(time % 10));
        time /= 10;
    } while (time != 0);
    std::reverse(digits, digits + size);
    return std::string(digits, size);
}

}  // namespace zorla::analytics
