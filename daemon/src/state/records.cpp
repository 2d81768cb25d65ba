/*
 * Reads and writes the daemon's state records under a `StateLayout`. Records are read whole with a
 * size limit and then deserialized. They are written as pretty JSON through an atomic replace,
 * after the state folders are ensured. A missing file reads as an empty optional, and a record
 * that cannot be deserialized is reported on standard error and treated as missing, while a failed
 * read is an error. Telemetry events are appended one line per event and read back from the file's
 * tail.
 */
#include "state/records.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/append_file.hpp"
#include "platform/atomic_file.hpp"
#include "platform/standard_error.hpp"
#include "platform/text_file.hpp"
#include "records/events.hpp"
#include "util/text.hpp"

namespace zorla::state {

namespace fs = std::filesystem;

namespace {


// Any stat failure, not only ENOENT (a permission refusal, for example), makes callers treat the
// file as absent; stat follows links here.
bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}


// Unreadable content is logged and yields an empty optional, so a corrupt record behaves like a
// missing one, while a failed read returns an error prefixed with "read <path>".
template <class Record, class Deserialize>
Result<std::optional<Record>> read_state_record(const fs::path& path, Deserialize deserialize) {
    if (!metadata_readable(path)) return std::optional<Record>();
    auto text = platform::read_text_file(path, k_state_record_limit);
    if (!text.ok()) return std::move(text).error().context("read " + path.string());
    auto record = deserialize(*text);
    if (!record.ok()) {
        platform::write_error_line("ignoring unreadable state record " + path.string() + ": " +
                                   record.error().to_string());
        return std::optional<Record>();
    }
    return std::optional<Record>(std::move(*record));
}

// A system clock set before 1970 gives a negative count, which is clamped to 0 rather than
// wrapped.
std::uint64_t unix_ms_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

}  // namespace

Result<std::optional<records::DaemonRecord>> read_daemon_record(const StateLayout& layout) {
    return read_state_record<records::DaemonRecord>(layout.daemon_file, records::deserialize_daemon_record);
}

Result<std::optional<records::WebServerRecord>> read_web_server_record(const StateLayout& layout) {
    return read_state_record<records::WebServerRecord>(layout.web_server_file,
                                                       records::deserialize_web_server_record);
}

Result<std::optional<records::ChannelsState>> read_channels_state(const StateLayout& layout) {
    return read_state_record<records::ChannelsState>(layout.channels_file, records::deserialize_channels_state);
}

// The folders are ensured first so that the atomic replace has a folder to write into; the file
// ends with a newline.
Result<void> write_daemon_record(const StateLayout& layout, const records::DaemonRecord& record) {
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

// A file that is already gone counts as removed, so calling this twice succeeds both times.
Result<void> remove_daemon_record(const StateLayout& layout) {
    if (::unlink(layout.daemon_file.c_str()) != 0 && errno != ENOENT) {
        return Error::os(errno).context("remove " + layout.daemon_file.string());
    }
    return {};
}

// A stored id is trimmed, and a non-empty result is returned as it is. An empty or blank file gets
// a new id, for example "device-4242-1700000000000" for pid 4242 at that millisecond. A failed
// read, such as text that is not UTF-8, is returned as an error and no new id is made.
Result<std::string> load_or_create_device_id(const StateLayout& layout) {
    if (auto created = ensure_state_dirs(layout); !created.ok()) return std::move(created).error();
    const fs::path& path = layout.device_id_file;
    if (metadata_readable(path)) {
        auto text = platform::read_text_file(path, k_device_id_limit);
        if (!text.ok()) return std::move(text).error().context("read " + path.string());
        const std::string_view identity = trim(*text);
        if (!identity.empty()) return std::string(identity);
    }
    std::string identity = "device-" + std::to_string(::getpid()) + "-" + std::to_string(unix_ms_now());
    if (auto written = platform::write_file_in_place(path, identity); !written.ok()) {
        return std::move(written).error();
    }
    return identity;
}

// The timestamp and version are filled in only when the caller left them unset.
Result<void> append_telemetry_event(const StateLayout& layout, records::TelemetryEvent event) {
    if (auto created = ensure_state_dirs(layout); !created.ok()) return created;
    if (!event.timestamp) event.timestamp = now_unix_ms_text();
    if (!event.version) event.version = std::string(events::k_version);
    std::string line;
    records::serialize_telemetry_event(event, line);
    line += '\n';

    // One write of the whole line, so concurrent appenders never interleave.
    return platform::append_to_file(layout.telemetry_file, line);
}

std::vector<records::TelemetryEvent> read_telemetry_events(const StateLayout& layout, std::size_t line_limit) {
    std::vector<records::TelemetryEvent> events;
    auto text = platform::read_text_tail(layout.telemetry_file, k_telemetry_tail_limit);
    if (!text.ok()) return events;
    // Lines end at "\n"; a last line without one still counts, an empty
    // remainder after the final "\n" does not.
    std::vector<std::string_view> lines;
    for (std::string_view rest = *text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        // Without another "\n" the last piece was the final line, so the loop ends.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // The newest events are at the end of the file.
    const std::size_t first = lines.size() > line_limit ? lines.size() - line_limit : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // A line written with "\r\n" endings is parsed without its "\r".
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto event = records::deserialize_telemetry_event(line); event.ok()) events.push_back(std::move(*event));
    }
    return events;
}

// The path is taken from the layout; reading and parsing are left to the records module.
std::optional<records::LiveStatusSnapshot> read_live_status_snapshot(const StateLayout& layout) {
    return records::read_live_status_snapshot(layout.web_status_file);
}

}  // namespace zorla::state
