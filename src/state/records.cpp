/*
 * Reads and writes the single-file records of a state directory. Tolerant reads stat the file,
 * read it as UTF-8 text and hand it to a per-record deserializer; a parse failure is printed on
 * standard error and treated as absent, while a read failure is an error. Writers call
 * `ensure_state_dirs` first and then replace or append. Telemetry is appended one line per event
 * and read back from the file's tail, newest first, then reversed. The live status file is judged
 * by its age before any byte is read.
 */
#include "state/records.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/append_file.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bounded_file.hpp"
#include "platform/standard_error.hpp"
#include "platform/state_files.hpp"
#include "platform/text_file.hpp"
#include "records/events.hpp"
#include "util/text.hpp"

namespace zorla::state {

namespace fs = std::filesystem;

namespace {

// The two refusal messages of `read_ownership_record_bytes`: the first covers a non-regular file,
// one already too large, or one the bounded reader rejects; the second covers a file that grew
// past the limit while being read.
constexpr std::string_view k_invalid_record = "invalid ownership record";
constexpr std::string_view k_record_exceeds_limit = "ownership record exceeds its limit";

// Any failing `stat` counts, not only a missing file; since `stat` follows links, a dangling link
// is treated like a missing file.
bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}


// A clock set before 1970 gives a negative count, which is clamped to 0 so the unsigned conversion
// never wraps.
std::uint64_t unix_ms_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

}  // namespace

Result<std::string> read_ownership_record_bytes(const fs::path& path, std::size_t limit) {
    auto read = platform::read_bounded_file(path, limit);
    switch (read.failure) {
    case platform::BoundedReadFailure::none:
        break;
    // Only open and read failures carry the OS code and the "read <path>" context; the other
    // refusals are bare messages.
    case platform::BoundedReadFailure::open_failed:
    case platform::BoundedReadFailure::read_failed:
        return Error::os(read.os_code).context("read " + path.string());
    case platform::BoundedReadFailure::not_regular:
    case platform::BoundedReadFailure::too_large:
    case platform::BoundedReadFailure::rejected:
        return Error::message(std::string(k_invalid_record));
    case platform::BoundedReadFailure::grew:
        return Error::message(std::string(k_record_exceeds_limit));
    }
    // With no failure, the bytes are moved out to the caller.
    return std::move(*read.bytes);
}

Result<std::optional<std::string>> read_tolerant_record_text(const fs::path& path) {
    // The stat comes first so that a missing file is an absent record rather than an error; a
    // failure of the read that follows gets the path as context.
    if (!metadata_readable(path)) return std::optional<std::string>();
    auto text = platform::read_text_file(path, k_state_record_limit);
    if (!text.ok()) return std::move(text).error().context("read " + path.string());
    return std::optional<std::string>(std::move(*text));
}

void report_unreadable_record(const fs::path& path, const Error& error) {
    platform::write_error_line("ignoring unreadable state record " + path.string() + ": " + error.to_string());
}

// Each of the five tolerant readers only pairs a layout path with its deserializer in
// `read_tolerant_record`.
Result<std::optional<records::DaemonRecord>> read_daemon_record(const StateLayout& layout) {
    return read_tolerant_record<records::DaemonRecord>(layout.daemon_file, records::deserialize_daemon_record);
}

Result<std::optional<records::WebServerRecord>> read_web_server_record(const StateLayout& layout) {
    return read_tolerant_record<records::WebServerRecord>(layout.web_server_file,
                                                       records::deserialize_web_server_record);
}

Result<std::optional<records::ChannelsState>> read_channels_state(const StateLayout& layout) {
    return read_tolerant_record<records::ChannelsState>(layout.channels_file, records::deserialize_channels_state);
}

Result<std::optional<records::AnalyticsRecord>> read_analytics_record(const StateLayout& layout) {
    return read_tolerant_record<records::AnalyticsRecord>(layout.analytics_file, records::parse_analytics_record);
}

Result<std::optional<records::InstallRecord>> read_install_record(const StateLayout& layout) {
    return read_tolerant_record<records::InstallRecord>(layout.install_file, records::parse_install_record);
}

Result<void> write_daemon_record(const StateLayout& layout, const records::DaemonRecord& record) {
    // Creating the folders first keeps the first write into a fresh layout from failing for want
    // of its folder.
    if (auto created = ensure_state_dirs(layout); !created.ok()) return created;
    std::string text;
    records::serialize_daemon_record(record, text, json::Style::pretty);
    text += '\n';
    return platform::replace_file_atomically(layout.daemon_file, text);
}

Result<void> write_web_server_record(const StateLayout& layout, const records::WebServerRecord& record) {
    if (auto created = ensure_state_dirs(layout); !created.ok()) return created;
    std::string text;
    records::serialize_web_server_record(record, text, json::Style::pretty);
    text += '\n';
    return platform::replace_file_atomically(layout.web_server_file, text);
}

Result<void> remove_daemon_record(const StateLayout& layout) {
    // `remove_file` decides what a missing file means; this function only adds the path to the
    // error.
    if (Result<void> removed = platform::remove_file(layout.daemon_file); !removed) {
        return std::move(removed).context("remove " + layout.daemon_file.string());
    }
    return {};
}

Result<std::string> load_or_create_device_id(const StateLayout& layout) {
    if (auto created = ensure_state_dirs(layout); !created.ok()) return std::move(created).error();
    const fs::path& path = layout.device_id_file;
    // An existing file whose trimmed text is not empty is reused unchanged; a blank or missing one
    // falls through and is overwritten.
    if (metadata_readable(path)) {
        auto text = platform::read_text_file(path, k_device_id_limit);
        if (!text.ok()) return std::move(text).error().context("read " + path.string());
        const std::string_view identity = util::trim(*text);
        if (!identity.empty()) return std::string(identity);
    }
    // For example, process 4242 at 1234 ms gives "device-4242-1234"; no line end is added.
    std::string identity = "device-" + std::to_string(::getpid()) + "-" + std::to_string(unix_ms_now());
    if (auto written = platform::write_file_in_place(path, identity); !written.ok()) {
        return std::move(written).error();
    }
    return identity;
}

Result<void> append_telemetry_event(const StateLayout& layout, records::TelemetryEvent event) {
    if (auto created = ensure_state_dirs(layout); !created.ok()) return created;
    // Missing fields are filled before serializing so that every stored line carries a timestamp
    // and a version.
    if (!event.timestamp) event.timestamp = now_unix_ms_text();
    if (!event.version) event.version = std::string(records::k_version);
    std::string line;
    records::serialize_telemetry_event(event, line);
    line += '\n';

    // One write of the whole line, so concurrent appenders never interleave.
    return platform::append_to_file(layout.telemetry_file, line);
}

std::vector<records::TelemetryEvent> parse_telemetry_lines(std::string_view text, std::size_t limit) {
    // Splitting "a\r\nb\n\nc" gives "a", "b", "" and "c"; a '\r' is dropped only when a '\n'
    // follows it, and a final '\n' adds no empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    std::vector<records::TelemetryEvent> events;
    std::size_t walked = 0;
    // The walk runs from the last line backwards and counts every line, parsed or not, so `limit`
    // bounds lines, not events: with a limit of 2 and lines good, bad, good, only the last two are
    // tried and one event results.
    for (auto line = lines.rbegin(); line != lines.rend() && walked < limit; ++line, ++walked) {
        if (auto event = records::deserialize_telemetry_event(*line); event.ok()) events.push_back(std::move(*event));
    }
    return events;
}

std::vector<records::TelemetryEvent> collect_telemetry_batch(std::vector<records::TelemetryEvent> newest_first) {
    // The lines were collected newest first; reversing them restores file order.
    std::reverse(newest_first.begin(), newest_first.end());
    return newest_first;
}

std::vector<records::TelemetryEvent> read_telemetry_events(const StateLayout& layout, std::size_t line_limit) {
    // Any read failure of the tail, including a missing file, yields an empty batch instead of an
    // error.
    auto text = platform::read_text_tail(layout.telemetry_file, k_telemetry_tail_limit);
    if (!text.ok()) return {};
    return collect_telemetry_batch(parse_telemetry_lines(*text, line_limit));
}

std::optional<records::LiveStatusSnapshot> read_live_status_snapshot(const fs::path& web_status_path) {
    return read_live_status_snapshot(web_status_path, std::chrono::system_clock::now());
}

std::optional<records::LiveStatusSnapshot> read_live_status_snapshot(const fs::path& web_status_path,
                                                                     std::chrono::system_clock::time_point now) {
    // The age is judged on the open descriptor's metadata, before any byte
    // is read, so a stale file's content is never looked at.
    const auto read = platform::read_bounded_file(
        web_status_path, records::k_live_status_size_limit, [now](std::chrono::system_clock::time_point modified) {
            return records::live_status_is_fresh(modified, now);
        });
    // Every refusal, staleness included, leaves `bytes` empty, so none of them can be told apart
    // here.
    if (!read.bytes) return std::nullopt;
    auto snapshot = records::deserialize_live_status_snapshot(*read.bytes);
    if (!snapshot.ok()) return std::nullopt;
    return std::move(snapshot).value();
}

std::optional<records::LiveStatusSnapshot> read_live_status_snapshot(const StateLayout& layout) {
    return read_live_status_snapshot(layout.web_status_file);
}

}  // namespace zorla::state
