#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::records {

/// One run of an agent harness: `runs/<id>.json` (pretty form) and the run
/// in the local API's answers (compact form). The reader checks none of the
/// values; `status` and the timestamps are kept as any text.
struct RunRecord {
    std::string id;
    std::string status;
    std::string prompt;
    /// Written as null when absent.
    std::optional<std::string> workspace;
    std::optional<std::string> agent_id;
    /// The harness CLI; a record without the key reads as
    /// `default_run_harness()`. Null is refused.
    std::string harness;
    /// The harness command line, program first; may be empty.
    std::vector<std::string> command;
    std::string log_path;
    std::string created_at;
    /// Written as null when absent.
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::int32_t> exit_code;
    /// Left out of the written form when absent.
    std::optional<std::string> channel_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> daemon_instance_id;
    std::optional<std::string> recovery_status;
};

/// The harness of a record that names none: "varnholt", the maker's agent CLI.
std::string default_run_harness();

/// Reads one whole document (object, or an array of 12 to 16 elements) as a
/// run record.
Result<RunRecord> deserialize_run_record(std::string_view document);

/// Appends the record: compact for answer bodies, pretty for the file. No
/// line feed follows; the file writer adds it.
void serialize_run_record(const RunRecord& record, std::string& out, json::Style style);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::RunRecord> {
    using R = records::RunRecord;
    static constexpr std::string_view name = "RunRecord";
    // The last four are defaulted (to absent) rather than optional so that
    // the sequence form may end before them.
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("status", &R::status),
        required("prompt", &R::prompt),
        optional("workspace", &R::workspace),
        optional("agentId", &R::agent_id),
        defaulted("harness", &R::harness, &records::default_run_harness),
        required("command", &R::command),
        required("logPath", &R::log_path),
        required("createdAt", &R::created_at),
        optional("startedAt", &R::started_at),
        optional("completedAt", &R::completed_at),
        optional("exitCode", &R::exit_code),
        defaulted("channelId", &R::channel_id).omit_when_absent(),
        defaulted("threadId", &R::thread_id).omit_when_absent(),
        defaulted("daemonInstanceId", &R::daemon_instance_id).omit_when_absent(),
        defaulted("recoveryStatus", &R::recovery_status).omit_when_absent(),
    };
};

}  // namespace zorla::json
