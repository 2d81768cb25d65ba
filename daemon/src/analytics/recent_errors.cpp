/*
 * Builds the snapshot's recent-error list in three steps. Failed runs and error events give
 * candidates whose texts stay views into the caller's documents. The daemon's OTLP log, or as a
 * fallback `server.log`, adds candidates whose texts are copied into a KeptText, because the
 * records and file text they come from are released here. finish_recent_errors ranks all
 * candidates, keeps eight and copies every text into owned strings, so the documents and the
 * KeptText must stay alive until it returns.
 */
#include "analytics/recent_errors.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "analytics/input_files.hpp"
#include "analytics/json_lookup.hpp"
#include "analytics/otlp_records.hpp"
#include "analytics/ordering.hpp"
#include "util/text.hpp"

namespace zorla::analytics {

namespace {

constexpr std::size_t k_error_limit = 8;
// Only this many of the newest OTLP records are read, so older error records never reach the list
// even when fewer than eight entries were found.
constexpr std::size_t k_otlp_records = 80;
constexpr std::size_t k_server_log_lines = 40;
// Records with a severity number below 17 are skipped.
constexpr std::uint8_t k_error_severity = 17;

// Candidate keys for a failed run's time, passed in this order to first_text_by_keys; camelCase
// spellings come before snake_case ones.
constexpr std::string_view k_failed_at[] = {"completedAt", "completed_at", "startedAt", "started_at", "createdAt", "created_at"};
constexpr std::string_view k_error_text[] = {"remoteError", "remote_error", "error"};
constexpr std::string_view k_run_text[] = {"runId", "run_id", "id"};

// Copies a view so the finished list no longer points into the inputs; an absent text stays
// absent.
std::optional<std::string> owned(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

std::optional<ErrorItem> error_from_run(json::View run) {
    const auto status = text_at(run, "status");
    if (!status || *status != "failed") return std::nullopt;
    ErrorItem item;
    item.at = first_text_by_keys(run, k_failed_at);
    item.source = "run";
    // The message is the run's prompt rather than an error text, with "run failed" when there is
    // none.
    item.message = text_at(run, "prompt").value_or("run failed");
    item.run_id = text_at(run, "id");
    return item;
}

std::optional<ErrorItem> error_from_event(json::View event) {
    const std::string_view name = text_at(event, "event").value_or(std::string_view());
    std::optional<std::string_view> error;
    std::optional<std::string_view> run;
    if (event.has("metadata")) {
        const json::View metadata = event.get("metadata");
        error = first_text_by_keys(metadata, k_error_text);
        run = first_text_by_keys(metadata, k_run_text);
    }
    // Either test is enough: an event named "build" with metadata {"error": "x"} gives the message
    // "x", while one named "tool_error" without metadata gives its name as the message.
    if (!text_contains(name, "error") && !error) return std::nullopt;
    ErrorItem item;
    item.at = text_at(event, "timestamp");
    item.source = text_at(event, "surface").value_or("telemetry");
    item.message = error ? *error : name;
    item.run_id = run;
    return item;
}

// build_recent_errors does not call this, because its run and event views stay valid until the
// list is finished.
ErrorItem keep_error_item(ErrorItem item, KeptText& kept) {
    if (item.at) item.at = kept.keep(*item.at);
    item.source = kept.keep(item.source);
    item.message = kept.keep(item.message);
    if (item.run_id) item.run_id = kept.keep(*item.run_id);
    return item;
}

void append_log_errors(std::vector<ErrorItem>& items, const state::StateLayout& dataset, KeptText& kept) {
    // An empty source makes keep copy every text, which is needed here: the time text is a
    // temporary, and the records and the `server.log` text are destroyed when this function
    // returns.
    kept.set_source({});
    for (const OtlpLogRecord& record : read_recent_otlp_records(dataset.daemon_otlp_log, k_otlp_records)) {
        if (record.severity_number < k_error_severity) continue;
        ErrorItem item;
        item.at = kept.keep("unix-ms:" + otlp_time_text(record.time_ms));
        item.source = "daemon-otel";
        item.message = kept.keep(record.message);
        // The run id is taken only when the attribute is a JSON string; any other type leaves
        // run_id empty.
        const auto run = record.attributes.find("varnholt.run.id");
        if (run != record.attributes.end() && run->second.is_string()) {
            item.run_id = kept.keep(run->second.get_ref<const std::string&>());
        }
        items.push_back(item);
    }
    // items already holds the caller's run and event entries, so `server.log` is read only when
    // runs, events and the OTLP log together gave nothing.
    if (!items.empty()) return;

    const auto text = read_input_text(dataset.server_log, k_log_file_limit);
    if (!text) return;
    std::vector<std::string_view> lines;
    // Collects at most 40 lines, newest first; the callback returns false once the fortieth is
    // stored, which ends the walk.
    for_each_line_backwards(*text, [&](std::string_view line) {
        lines.push_back(line);
        return lines.size() < k_server_log_lines;
    });
    // Walks the collected lines in reverse to append them in file order; lines "t1 job FAILED" and
    // "t2 ok" give one entry, at "t1".
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // Matching uses a lowercased copy, so "Error" or "FAILED" match too, while the message
        // keeps the original line.
        const std::string lowered = util::ascii_lowercase(*line);
        if (!text_contains(lowered, "failed") && !text_contains(lowered, "error")) continue;
        const auto words = util::split_whitespace(*line);
        ErrorItem item;
        // The line's first word serves as its time, whatever it holds, and orders the entry by
        // byte comparison.
        if (!words.empty()) item.at = kept.keep(words.front());
        item.source = "server-log";
        item.message = kept.keep(*line);
        items.push_back(item);
    }
}

std::vector<RecentError> finish_recent_errors(const std::vector<ErrorItem>& items) {
    // Ranked by the `at` text: "b" before "ab", entries without one last, ties in their order in
    // items.
    const std::vector<std::size_t> order = newest_first(items, k_error_limit);
    std::vector<RecentError> errors;
    errors.reserve(order.size());
    for (const std::size_t position : order) {
        const ErrorItem& item = items[position];
        errors.push_back(RecentError{owned(item.at), std::string(item.source), std::string(item.message),
                                     owned(item.run_id)});
    }
    return errors;
}

std::vector<RecentError> build_recent_errors(const std::vector<json::View>& runs,
                                             const std::vector<json::View>& events,
                                             const state::StateLayout& dataset) {
    std::vector<ErrorItem> items;
    for (const json::View& run : runs) {
        if (auto item = error_from_run(run)) items.push_back(*item);
    }
    // Events are taken from last to first, so of two events with the same time the later one in
    // the file ranks first.
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (auto item = error_from_event(*event)) items.push_back(*item);
    }
    // kept must outlive finish_recent_errors, since the log entries point into its copies.
    KeptText kept;
    append_log_errors(items, dataset, kept);
    return finish_recent_errors(items);
}

}  // namespace zorla::analytics
