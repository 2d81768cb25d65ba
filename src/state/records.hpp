#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "records/analytics_record.hpp"
#include "records/channels.hpp"
#include "records/live_status.hpp"
#include "records/service_records.hpp"
#include "records/telemetry_event.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::state {

/// The most a state record file may hold: `daemon.json`, `web-server.json`,
/// `channels.json`, the configuration files, the queue and run records and
/// the remote-step records. A larger file is unreadable ("larger than
/// 16777216 bytes"), never read whole into memory.
inline constexpr std::size_t k_state_record_limit = 16 * 1024 * 1024;
/// The most of `telemetry.jsonl` that is read for its last events: its end.
inline constexpr std::size_t k_telemetry_tail_limit = 8 * 1024 * 1024;
/// The most `device-id` may hold.
inline constexpr std::size_t k_device_id_limit = 4096;

/// Reads the bytes of one record file that other programs write (the
/// ownership files, the native work intents) without following a link at
/// its last component and without blocking.
/// Errors: the OS error with the context "read <path>" when it cannot be
/// opened or read; "invalid ownership record" for anything but a regular
/// file of at most `limit` bytes; "ownership record exceeds its limit" when
/// it grew past that while being read.
Result<std::string> read_ownership_record_bytes(const std::filesystem::path& path, std::size_t limit);

/// A JSON record file of at most `limit` bytes, read with the refusals of
/// `read_ownership_record_bytes`, then as one whole document of R.
template <class R>
Result<R> read_bounded_record(const std::filesystem::path& path, std::size_t limit) {
    auto bytes = read_ownership_record_bytes(path, limit);
    if (!bytes.ok()) return std::move(bytes).error();
    return json::read_document<R>(*bytes);
}

/// The tolerant record read, for `daemon.json`, `web-server.json` and
/// `channels.json`:
/// - a file whose metadata cannot be read (missing, among others) is
///   absent, silently;
/// - a file that cannot be read as UTF-8 text (a folder in its place, no
///   access, bytes that are not UTF-8) is an error "read <path>";
/// - a file that is not one whole document of the record prints
///   "ignoring unreadable state record <path>: <reading error>" and a line
///   feed on standard error, in one write, and is absent. The file is left
///   as it is.
/// Never writes. Any thread; safe while a writer replaces the file.
Result<std::optional<records::DaemonRecord>> read_daemon_record(const StateLayout& layout);

/// The first half of the tolerant read: the text, absent when the file's
/// metadata cannot be read, "read <path>" when it cannot be read as text.
Result<std::optional<std::string>> read_tolerant_record_text(const std::filesystem::path& path);

/// Prints "ignoring unreadable state record <path>: <error>" on standard
/// error in one write.
void report_unreadable_record(const std::filesystem::path& path, const Error& error);

/// The tolerant read of any record file, with its own reader.
template <class Record, class Deserialize>
Result<std::optional<Record>> read_tolerant_record(const std::filesystem::path& path, Deserialize deserialize) {
    auto text = read_tolerant_record_text(path);
    if (!text.ok()) return std::move(text).error();
    if (!text->has_value()) return std::optional<Record>();
    auto record = deserialize(**text);
    if (!record.ok()) {
        report_unreadable_record(path, record.error());
        return std::optional<Record>();
    }
    return std::optional<Record>(std::move(*record));
}
Result<std::optional<records::WebServerRecord>> read_web_server_record(const StateLayout& layout);
Result<std::optional<records::ChannelsState>> read_channels_state(const StateLayout& layout);
/// The same for `analytics.json` and `install.json`.
Result<std::optional<records::AnalyticsRecord>> read_analytics_record(const StateLayout& layout);
Result<std::optional<records::InstallRecord>> read_install_record(const StateLayout& layout);

/// Replaces `daemon.json` / `web-server.json` whole with the record's pretty
/// JSON and one line feed, after `ensure_state_dirs`. A reader sees the old
/// record or the new one, never a part. Errors: "create <folder>",
/// "write <temporary path>", "replace <target>"; a failed write leaves the
/// previous record and no temporary file. Concurrent writers of one record
/// do not corrupt it (the last one wins).
Result<void> write_daemon_record(const StateLayout& layout, const records::DaemonRecord& record);
Result<void> write_web_server_record(const StateLayout& layout, const records::WebServerRecord& record);

/// Deletes `daemon.json`; a missing file is success. Error: "remove <path>".
Result<void> remove_daemon_record(const StateLayout& layout);

/// The device identity from `device-id`, trimmed of white space; the file
/// is left untouched when that is not empty. Otherwise (missing or blank) a
/// new identity "device-<pid>-<ms since 1970>" is written in place as the
/// file's whole content, without a line end, and returned.
/// Errors: "create <folder>", "read <path>", "write <path>".
Result<std::string> load_or_create_device_id(const StateLayout& layout);

/// Appends `event` as one compact JSON line to `telemetry.jsonl`, after
/// `ensure_state_dirs`; an absent `timestamp` becomes `now_unix_ms_text()`
/// and an absent `version` the product version. The line goes out in one write on an
/// append descriptor, so lines of concurrent appenders (threads or
/// processes) never interleave. Does not consult the telemetry policy.
/// Errors: "create <folder>", "open <path>", "write <path>".
Result<void> append_telemetry_event(const StateLayout& layout, records::TelemetryEvent event);

/// The events among the last `limit` lines of a `telemetry.jsonl` text,
/// newest first. A line ends at '\n' (a '\r' just before it is dropped); a
/// last line without '\n' counts; an empty text has no line. A line that is
/// not one event (an empty line included) is skipped but still counts
/// towards the limit.
std::vector<records::TelemetryEvent> parse_telemetry_lines(std::string_view text, std::size_t limit);

/// The events of `parse_telemetry_lines` in file order (oldest first), as a
/// telemetry batch sends them.
std::vector<records::TelemetryEvent> collect_telemetry_batch(std::vector<records::TelemetryEvent> newest_first);

/// The events of the last `line_limit` lines of `telemetry.jsonl` (the
/// newest), in file order, among the lines that begin within its last
/// `k_telemetry_tail_limit` bytes, by the line rules of
/// `parse_telemetry_lines`. A missing file, or one that cannot be read as
/// UTF-8 text, gives no events. Never fails.
std::vector<records::TelemetryEvent> read_telemetry_events(const StateLayout& layout, std::size_t line_limit);

/// Reads `web-status.json` at `web_status_path`. Gives no snapshot, silently,
/// when the file is missing, a link, a folder or anything but a regular
/// file, not fresh by the system clock (`records::live_status_is_fresh`),
/// larger than 8388608 bytes (also when it grows while being read), or not
/// one whole snapshot document. The content of a stale file is never read.
/// Any thread.
std::optional<records::LiveStatusSnapshot> read_live_status_snapshot(const std::filesystem::path& web_status_path);

/// The same, judging the file's age at `now` instead of the system clock.
std::optional<records::LiveStatusSnapshot> read_live_status_snapshot(const std::filesystem::path& web_status_path,
                                                                     std::chrono::system_clock::time_point now);

/// The same for the layout's `web-status.json`.
std::optional<records::LiveStatusSnapshot> read_live_status_snapshot(const StateLayout& layout);

}  // namespace zorla::state
