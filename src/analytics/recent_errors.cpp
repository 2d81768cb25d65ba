/*
 * Builds the recentErrors list. Failed runs, error-like events and error-level OTLP records each
 * become an ErrorItem whose texts point into their input. Each item is offered with a ListPosition
 * to a RecentErrorList, which copies only candidates that NewestFirst would keep. server.log is
 * read only when nothing at all was offered before it, and finish() sorts the at most 8 kept
 * entries newest first.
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

// k_otlp_records and k_server_log_lines bound how far back each log is read. 17 is the lowest OTLP
// ERROR severity number.
constexpr std::size_t k_error_limit = 8;
constexpr std::size_t k_otlp_records = 80;
constexpr std::size_t k_server_log_lines = 40;
constexpr std::uint8_t k_error_severity = 17;

// Tried in order: a failed run is dated by its completion, else its start, else its creation.
constexpr std::string_view k_failed_at[] = {"completedAt", "completed_at", "startedAt", "started_at", "createdAt", "created_at"};
constexpr std::string_view k_error_text[] = {"remoteError", "remote_error", "error"};
constexpr std::string_view k_run_text[] = {"runId", "run_id", "id"};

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
    // The run's prompt serves as its message; a run without one gets the fixed "run failed".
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
    // An event qualifies by its name alone (such as "tool_error") or by an error text in its
    // metadata, whatever its name. A name-only event then uses its name as its message.
    if (!text_contains(name, "error") && !error) return std::nullopt;
    ErrorItem item;
    item.at = text_at(event, "timestamp");
    item.source = text_at(event, "surface").value_or("telemetry");
    item.message = error ? *error : name;
    item.run_id = run;
    return item;
}

RecentErrorList::RecentErrorList() : m_newest(k_error_limit) {}

void RecentErrorList::offer(const ErrorItem& item, const ListPosition& position) {
    ++m_offered;
    // Checking admits first avoids copying the strings of a candidate that would be dropped at
    // once. m_offered still counts it, so empty() reflects every candidate, kept or not.
    if (!m_newest.admits(item.at, position)) return;
    m_newest.offer(RecentError{owned(item.at), std::string(item.source), std::string(item.message), owned(item.run_id)},
                   owned(item.at), position);
}

void RecentErrorList::merge(RecentErrorList&& other) {
    m_offered += other.m_offered;
    m_newest.merge(std::move(other.m_newest));
    other.m_offered = 0;
}

std::vector<RecentError> RecentErrorList::finish() && { return std::move(m_newest).take(); }

void append_log_errors(RecentErrorList& list, const state::StateLayout& dataset) {
    const std::vector<OtlpLogRecord> records = read_recent_otlp_records(dataset.daemon_otlp_log, k_otlp_records);
    for (std::size_t index = 0; index < records.size(); ++index) {
        const OtlpLogRecord& record = records[index];
        if (record.severity_number < k_error_severity) continue;
        // A record with an unreadable time gets "unix-ms:0". The at text lives here until offer
        // has copied it.
        const std::string at = "unix-ms:" + otlp_time_text(record.time_ms);
        ErrorItem item;
        item.at = at;
        item.source = "daemon-otel";
        item.message = record.message;
        const auto run = record.attributes.find("varnholt.run.id");
        // Only a string attribute gives a run id, and item refers to record's own string, which
        // outlives the offer call.
        if (run != record.attributes.end() && run->second.is_string()) {
            item.run_id = run->second.get_ref<const std::string&>();
        }
        list.offer(item, ListPosition{k_log_errors, std::nullopt, index});
    }
    // empty() counts runs and events too, so server.log is read only when no failed run, error
    // event or OTLP error was offered.
    if (!list.empty()) return;

    std::vector<std::string> lines;
    for_each_log_line_backwards(dataset.server_log, [&](std::string_view line) {
        lines.emplace_back(line);
        // Up to 40 last lines are collected newest first and reversed below into file order. Lines
        // without an error still count toward the 40.
        return lines.size() < k_server_log_lines;
    });
    std::uint64_t index = 0;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // Matching uses an ASCII-lowercased copy, so "ERROR" and "Failed" match, while the message
        // keeps the original line.
        const std::string lowered = util::ascii_lowercase(*line);
        if (!text_contains(lowered, "failed") && !text_contains(lowered, "error")) continue;
        const auto words = util::split_whitespace(*line);
        ErrorItem item;
        // The line's first word becomes its at text, whatever that word holds.
        if (!words.empty()) item.at = words.front();
        item.source = "server-log";
        item.message = *line;
        // index counts only the matching lines, in file order.
        list.offer(item, ListPosition{k_log_errors, std::nullopt, index++});
    }
}

std::vector<RecentError> finish_recent_errors(const std::vector<ErrorItem>& items) {
    RecentErrorList list;
    // Every item gets source rank 0 and its list index, so items with equal at texts keep their
    // input order, as a stable sort would.
    for (std::size_t i = 0; i < items.size(); ++i) list.offer(items[i], ListPosition{0, std::nullopt, i});
    return std::move(list).finish();
}

std::vector<RecentError> build_recent_errors(const std::vector<json::View>& runs,
                                             const std::vector<json::View>& events,
                                             const state::StateLayout& dataset) {
    RecentErrorList list;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (auto item = error_from_run(runs[i])) list.offer(*item, ListPosition{k_run_errors, std::nullopt, i});
    }
    // Events are walked last to first, and the last gets index 0, so among equal at texts the
    // latest event comes first.
    for (std::size_t i = events.size(); i-- > 0;) {
        if (auto item = error_from_event(events[i])) {
            list.offer(*item, ListPosition{k_event_errors, std::nullopt, events.size() - 1 - i});
        }
    }
    append_log_errors(list, dataset);
    return std::move(list).finish();
}

}  // namespace zorla::analytics
