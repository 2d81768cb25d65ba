#pragma once

// `zorla doctor`: twelve checks of the installation and the machine, as one
// JSON report; nothing is started or stopped.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_output.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"

namespace zorla::cli {

struct DoctorCheck {
    std::string id;
    std::string label;
    /// "ok", "warn" or "fail".
    std::string status;
    std::string detail;
    std::string hint;
};

struct DoctorReport {
    bool ok = true;
    std::string generated_at;
    std::string state_dir;
    std::string log_dir;
    std::string web_url;
    std::string daemon_url;
    std::vector<DoctorCheck> checks;
};

DoctorReport build_doctor_report(const state::StateLayout& layout, const state::ZorlaConfig& settings);

/// The report as pretty JSON; exit status 1 when a check failed.
CommandOutput print_doctor_report(const state::StateLayout& layout, const state::ZorlaConfig& settings);

std::string serialize_doctor_report(const DoctorReport& report);

struct NodeVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

/// "v22.13.0" and the like; nothing unless major and minor read.
std::optional<NodeVersion> parse_node_version(std::string_view text);

/// What running a program to read its version came to.
struct ProbeOutcome {
    bool ok = false;
    /// Its standard output when it succeeded, else the failure text
    /// ("timed out after <n> ms", "exit status <n>: <text>", a system error).
    std::string text;
};

/// Runs the program (null input, the extended search path, no grant token)
/// and polls it every 25 ms; one that outlives `timeout` is ended.
ProbeOutcome probe_node_version(const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds timeout);

}  // namespace zorla::cli
