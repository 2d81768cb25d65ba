#pragma once

// Runs the real `zorla` program with a state directory, home, user
// configuration and service ports of the test's own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {

class ZorlaProgram {
public:
    ZorlaProgram();
    /// Ends whatever still serves the state directory (`end_processes_serving`):
    /// a test that failed before its stop leaves no service behind.
    ~ZorlaProgram();
    ZorlaProgram(const ZorlaProgram&) = delete;
    ZorlaProgram& operator=(const ZorlaProgram&) = delete;

    std::filesystem::path state() const { return m_dir / "state"; }
    std::filesystem::path user_config() const { return m_dir / "user.json"; }
    /// The tray program `zorla start` starts here: a script that ends at once.
    std::filesystem::path tray_stand_in() const { return m_dir / "tray-stand-in"; }
    std::string web_url() const { return "http://127.0.0.1:" + std::to_string(m_web); }
    std::string daemon_url() const { return "http://127.0.0.1:" + std::to_string(m_daemon); }

    /// Changes to the program's environment: a value sets the variable,
    /// nullopt removes it.
    using Environment = std::map<std::string, std::optional<std::string>>;

    /// `zorla --open-url <web> --port <daemon> <arguments>` (without the two
    /// options when `m_name_ports` is false), with a display named (the
    /// tray's and the browser's steps need one; `extra` may remove it) and
    /// `extra` applied last.
    ProcessResult run(std::vector<std::string> arguments, Environment extra = {}) const;

    std::uint16_t m_web;
    std::uint16_t m_daemon;
    std::uint16_t m_analytics;
    /// Whether `run` names the web and daemon ports on the command line; a
    /// test that leaves them to `config.json` turns it off.
    bool m_name_ports = true;
    TempDir m_dir;
};

/// The environment without a graphical display.
inline const ZorlaProgram::Environment k_no_display{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};

/// A process of the system that serves `state_root`: its environment names
/// the state root in VARNHOLT_ZORLA_HOME.
struct ServiceProcess {
    int pid = 0;
    /// The file name of its program ("varnholt-zorla-daemon", "node", ...).
    std::string program;
    /// Its arguments after the program, joined by single spaces.
    std::string arguments;
};

/// Every live process (zombies left out) whose environment holds
/// VARNHOLT_ZORLA_HOME=<state_root>.
std::vector<ServiceProcess> processes_serving(const std::filesystem::path& state_root);

/// Waits a moment for the processes serving `state_root` to end by
/// themselves (a stopped daemon ends after its answer), then kills those
/// left, naming each on standard error, and waits until they are gone.
void end_processes_serving(const std::filesystem::path& state_root);

}  // namespace zorla::testing
