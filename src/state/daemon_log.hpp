#pragma once

// The daemon log: plain text lines in a state directory's `server.log`,
// each also handed to the OTLP log export, and the reader behind GET /logs.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "json/reader.hpp"
#include "otel/log_export.hpp"
#include "records/local_api_replies.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::state {

/// The service and scope names of the daemon's OTLP log records.
inline constexpr std::string_view k_log_service_name = "varnholt-zorla-daemon";
inline constexpr std::string_view k_log_scope_name = "varnholt.zorla.daemon";
/// The one attribute of every daemon log record.
inline constexpr std::string_view k_log_run_id_attribute = "varnholt.run.id";

/// Appends "unix-ms:<ms> <text>" and a line feed to `server.log` of `layout`
/// (after `ensure_state_dirs`), then hands `text` to the OTLP export
/// (`logs/daemon.otlp.jsonl` of `layout`) with `daemon_log_severity` and the
/// one attribute `varnholt.run.id` = `daemon_log_run_id`. The line goes out
/// in one write on an append descriptor, so lines of concurrent writers never
/// interleave. Never fails: a line that cannot be written (or whose
/// folders cannot be made) is reported on standard error as "daemon log
/// line lost: " and the error, and the OTLP record is handed over all the
/// same. Blocks on the file; any thread.
void log_daemon_message(const state::StateLayout& layout, std::string_view text);

/// For a write whose failure must neither fail its caller nor go unseen:
/// when `result` holds an error, logs "<what> failed: <error chain>" with
/// `log_daemon_message` (an ERROR record; `what` starting "run <id>" names
/// the run). Nothing when it succeeded.
void log_daemon_failure(const state::StateLayout& layout, std::string_view what, const Result<void>& result);

/// ERROR when `text`, with ASCII capitals made small, contains "failed" or
/// "error" anywhere; INFO otherwise.
otel::LogSeverity daemon_log_severity(std::string_view text);

/// The run a message is about: when `text` starts with "run " (exactly so),
/// the first white-space-separated word after it; JSON null when it does
/// not, or when no word follows.
json::Value daemon_log_run_id(std::string_view text);

/// The most of a log that one answer carries (GET /logs, GET /runs/<id>/logs):
/// a longer log is answered with its lines within its last 8 MiB, so that
/// memory stays bounded whatever the file's size.
inline constexpr std::size_t k_log_answer_limit = 8 * 1024 * 1024;

/// GET /logs: `server.log` of `layout`, whole up to `k_log_answer_limit`
/// bytes and its end beyond that, with its path as display text; `success`
/// is always true and `content` empty when the file is missing, unreadable
/// (a link or a FIFO in its place among others) or not UTF-8. Any thread.
records::RunLogResponse read_daemon_log(const state::StateLayout& layout);

}  // namespace zorla::state
