#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::records {

/// One member as the web server publishes it; also an element of the
/// `members` list of the status answer. Texts are carried, never parsed.
struct LiveStatusMember {
    std::string id;
    std::string name;
    std::optional<std::string> role;
    std::string status;
    bool working = false;
    std::uint64_t queued_jobs = 0;
    std::uint64_t scheduled_jobs = 0;
    std::optional<std::string> last_activity_at;
};

/// One job the web server knows; an element of the status answer's `jobs`.
struct LiveStatusJob {
    std::string id;
    std::string title;
    std::string status;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_name;
    std::optional<std::string> source;
    std::optional<std::string> workspace;
    std::optional<std::string> scheduled_for;
    std::optional<std::string> updated_at;
};

/// One automation the web server knows; an element of `automations`.
struct LiveStatusAutomation {
    std::string id;
    std::string name;
    std::string status;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_name;
    std::optional<std::string> trigger_type;
    std::optional<std::string> schedule;
    std::optional<std::string> workspace;
    std::optional<std::string> updated_at;
};

/// The whole of `web-status.json`. No field is required; this system never
/// writes the snapshot itself, only its three element records.
struct LiveStatusSnapshot {
    std::optional<std::string> source;
    std::optional<std::string> updated_at;
    std::optional<std::string> last_activity_at;
    std::optional<std::string> current_route;
    std::uint64_t online_members = 0;
    std::uint64_t working_agents = 0;
    std::uint64_t queued_jobs = 0;
    std::uint64_t scheduled_jobs = 0;
    std::uint64_t active_work = 0;
    std::uint64_t queue_depth = 0;
    std::uint64_t total_runs = 0;
    std::vector<LiveStatusMember> members;
    std::vector<LiveStatusJob> jobs;
    std::vector<LiveStatusAutomation> automations;
};

/// The largest `web-status.json` that is read at all.
inline constexpr std::size_t k_live_status_size_limit = 8388608;
/// The oldest modification time (relative to now) that is still fresh.
inline constexpr std::chrono::seconds k_live_status_max_age{90};

/// Reads one whole document (object or array form) as a snapshot.
Result<LiveStatusSnapshot> deserialize_live_status_snapshot(std::string_view document);
/// Read one whole document as one element record, object or array form.
Result<LiveStatusMember> deserialize_live_status_member(std::string_view document);
Result<LiveStatusJob> deserialize_live_status_job(std::string_view document);
Result<LiveStatusAutomation> deserialize_live_status_automation(std::string_view document);

/// Read the list value at the reader's position (a JSON array of element
/// records, in array order) into `out`, replacing its content. On false the
/// reader holds the error and `out` must not be used.
bool json_read_live_status_members(json::Reader& reader, std::vector<LiveStatusMember>& out);
bool json_read_live_status_jobs(json::Reader& reader, std::vector<LiveStatusJob>& out);
bool json_read_live_status_automations(json::Reader& reader, std::vector<LiveStatusAutomation>& out);

/// Append one element record as compact JSON with every key present,
/// absent optional texts as null, in declaration order. They do not fail.
void serialize_live_status_member(const LiveStatusMember& member, std::string& out);
void serialize_live_status_job(const LiveStatusJob& job, std::string& out);
void serialize_live_status_automation(const LiveStatusAutomation& automation, std::string& out);

/// Whether a file modified at `modified` is fresh at `now`: not dated in
/// the future and at most exactly 90 seconds old.
bool live_status_is_fresh(std::chrono::system_clock::time_point modified,
                          std::chrono::system_clock::time_point now);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::LiveStatusMember> {
    using R = records::LiveStatusMember;
    static constexpr std::string_view name = "LiveStatusMember";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("name", &R::name),
        optional("role", &R::role),
        required("status", &R::status),
        defaulted("working", &R::working),
        defaulted("queuedJobs", &R::queued_jobs).expects("usize"),
        defaulted("scheduledJobs", &R::scheduled_jobs).expects("usize"),
        optional("lastActivityAt", &R::last_activity_at),
    };
};

template <>
struct RecordInfo<records::LiveStatusJob> {
    using R = records::LiveStatusJob;
    static constexpr std::string_view name = "LiveStatusJob";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("title", &R::title),
        required("status", &R::status),
        optional("agentId", &R::agent_id),
        optional("agentName", &R::agent_name),
        optional("source", &R::source),
        optional("workspace", &R::workspace),
        optional("scheduledFor", &R::scheduled_for),
        optional("updatedAt", &R::updated_at),
    };
};

template <>
struct RecordInfo<records::LiveStatusAutomation> {
    using R = records::LiveStatusAutomation;
    static constexpr std::string_view name = "LiveStatusAutomation";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("name", &R::name),
        required("status", &R::status),
        optional("agentId", &R::agent_id),
        optional("agentName", &R::agent_name),
        optional("triggerType", &R::trigger_type),
        optional("schedule", &R::schedule),
        optional("workspace", &R::workspace),
        optional("updatedAt", &R::updated_at),
    };
};

template <>
struct RecordInfo<records::LiveStatusSnapshot> {
    using R = records::LiveStatusSnapshot;
    static constexpr std::string_view name = "LiveStatusSnapshot";
    static constexpr auto fields = std::tuple{
        optional("source", &R::source),
        optional("updatedAt", &R::updated_at),
        optional("lastActivityAt", &R::last_activity_at),
        optional("currentRoute", &R::current_route),
        defaulted("onlineMembers", &R::online_members).expects("usize"),
        defaulted("workingAgents", &R::working_agents).expects("usize"),
        defaulted("queuedJobs", &R::queued_jobs).expects("usize"),
        defaulted("scheduledJobs", &R::scheduled_jobs).expects("usize"),
        defaulted("activeWork", &R::active_work).expects("usize"),
        defaulted("queueDepth", &R::queue_depth).expects("usize"),
        defaulted("totalRuns", &R::total_runs).expects("usize"),
        defaulted("members", &R::members),
        defaulted("jobs", &R::jobs),
        defaulted("automations", &R::automations),
    };
};

}  // namespace zorla::json
