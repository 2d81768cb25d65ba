/*
 * Writes each daemon message as a timestamped line appended to server.log and also hands it to the
 * OTLP log export, with the severity and run id read from the message text. log_daemon_failure
 * turns a failed Result into such a message, and read_daemon_log returns the log's tail for the
 * local API.
 */
#include "state/daemon_log.hpp"

#include <string>
#include <vector>

#include "platform/append_file.hpp"
#include "platform/standard_error.hpp"
#include "platform/text_file.hpp"
#include "util/text.hpp"

namespace zorla::state {

namespace {

constexpr std::string_view k_run_prefix = "run ";
constexpr std::string_view k_log_line_lost = "daemon log line lost: ";
constexpr std::string_view k_failed_suffix = " failed: ";

}  // namespace

otel::LogSeverity daemon_log_severity(std::string_view text) {
    const std::string lowered = util::ascii_lowercase(text);
    // This is a plain substring test on the lowered text, so "Upload FAILED" and even "no terror"
    // both give ERROR, while "run 7 done" gives INFO.
    const bool failure = lowered.find("failed") != std::string::npos || lowered.find("error") != std::string::npos;
    return failure ? otel::LogSeverity::error : otel::LogSeverity::info;
}

json::Value daemon_log_run_id(std::string_view text) {
    if (!text.starts_with(k_run_prefix)) return nullptr;
    // The prefix test is case-sensitive: "run  abc def" gives "abc" because the split skips the
    // extra blanks, while "Run abc" and a bare "run " both give null.
    const std::vector<std::string_view> words = util::split_whitespace(text.substr(k_run_prefix.size()));
    if (words.empty()) return nullptr;
    return std::string(words.front());
}

void log_daemon_message(const state::StateLayout& layout, std::string_view text) {
    // A log line never fails its caller: a failure goes to standard error,
    // the one place left to say it.
    const Result<void> created = state::ensure_state_dirs(layout);
    std::string line = state::now_unix_ms_text();
    line += ' ';
    line += text;
    line += '\n';
    const Result<void> appended = platform::append_to_file(layout.server_log, line);
    // The append's error wins; the directory error is reported only when the append itself
    // succeeded, so at most one line reaches standard error.
    if (const Result<void>& failed = appended.ok() ? created : appended; !failed.ok()) {
        platform::write_error_line(std::string(k_log_line_lost) + failed.error().to_string());
    }

    std::vector<otel::LogAttribute> attributes;
    attributes.push_back(otel::LogAttribute{std::string(k_log_run_id_attribute), daemon_log_run_id(text)});
    otel::emit_log_record(layout.daemon_otlp_log, k_log_service_name, k_log_scope_name, daemon_log_severity(text),
                          text, std::move(attributes));
}

void log_daemon_failure(const state::StateLayout& layout, std::string_view what, const Result<void>& result) {
    if (result.ok()) return;
    std::string text(what);
    text += k_failed_suffix;
    text += result.error().to_string();
    log_daemon_message(layout, text);
}

records::RunLogResponse read_daemon_log(const state::StateLayout& layout) {
    records::RunLogResponse response;
    response.success = true;
    response.path = layout.server_log.string();
    if (auto text = platform::read_text_tail(layout.server_log, k_log_answer_limit); text.ok()) {
        response.content = std::move(*text);
    }
    return response;
}

}  // namespace zorla::state
