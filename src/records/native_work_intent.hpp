#pragma once

// "Native" names what the daemon does itself on this machine with
// processes of its own: a native run is an agent harness the daemon starts
// and owns (in an owned job), native work is such runs in flight, and the
// native service is the daemon, as opposed to the web bridge and the
// remote service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zorla::records {

/// A native work intent: `native-work-intents/<intent>.json`, written before
/// a native run's processes start and rewritten once its launch process is
/// attached, so that a later daemon can find work left behind.
struct Record {
    /// Format version; the writer writes 1. The reader accepts any u8.
    std::uint8_t version = 0;
    std::uint32_t daemon_pid = 0;
    std::string daemon_instance;
    /// The launch process; absent until it is attached. Written as null.
    std::optional<std::uint32_t> group;
    /// The owned job object's name. Left out of the written form when absent.
    std::optional<std::string> job_name;
    /// System uptime when written. Left out of the written form when absent.
    std::optional<std::uint64_t> boot_uptime_ms;
    /// The folder of the job's cgroup where its supervisor makes one, so
    /// that a later daemon finds the job's processes without it. Left out
    /// of the written form when absent.
    std::optional<std::string> cgroup;
};

/// Reads one whole document (object, or an array of 4 to 7 elements) as an
/// intent.
Result<Record> deserialize_native_work_intent(std::string_view document);

/// Appends the intent as compact JSON with no line feed after it.
void serialize_native_work_intent(const Record& record, std::string& out);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::Record> {
    using R = records::Record;
    static constexpr std::string_view name = "Record";
    // `jobName`, `bootUptimeMs` and `cgroup` are defaulted (to absent)
    // rather than optional so that the sequence form may end before them.
    static constexpr auto fields = std::tuple{
        required("version", &R::version),
        required("daemonPid", &R::daemon_pid),
        required("daemonInstance", &R::daemon_instance),
        optional("group", &R::group),
        defaulted("jobName", &R::job_name).omit_when_absent(),
        defaulted("bootUptimeMs", &R::boot_uptime_ms).omit_when_absent(),
        defaulted("cgroup", &R::cgroup).omit_when_absent(),
    };
};

}  // namespace zorla::json
