/*
 * Runs the real zorla program for a test, with its own folder, three loopback ports and a tray
 * script that exits at once, and cleans up any service left behind. run builds the command line
 * and the environment, then collects output and exit status. processes_serving finds processes by
 * their environment entry VARNHOLT_ZORLA_HOME=<state root> in /proc; end_processes_serving waits
 * for those to exit by themselves and kills the rest. The destructor calls end_processes_serving.
 */
#include "support/zorla_program.hpp"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string_view>

#include "platform/process.hpp"
#include "util/text.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"

namespace zorla::testing {

namespace fs = std::filesystem;

// The ports are taken before m_dir exists, because m_dir is declared after them; the constructor
// body runs only once all members are built, so it can use state().
ZorlaProgram::ZorlaProgram()
    : m_web(released_loopback_port()), m_daemon(released_loopback_port()), m_analytics(released_loopback_port()) {
    // A record of a gone analytics service steers the planner to the test's
    // own analytics port.
    write_file(state() / "analytics.json", "{\"pid\":0,\"host\":\"127.0.0.1\",\"port\":" + std::to_string(m_analytics) +
                                               ",\"url\":\"x\",\"startedAt\":\"x\"}\n");
    // The tray program of a test ends at once: the real one beside zorla
    // would stay in the tray of a developer's display.
    write_file(tray_stand_in(), "#!/bin/sh\nexit 0\n");
    // Mode 0755 makes the script executable, so it can be run directly through its "#!" line.
    fs::permissions(tray_stand_in(), fs::perms(0755));
}

ZorlaProgram::~ZorlaProgram() { end_processes_serving(state()); }

ProcessResult ZorlaProgram::run(std::vector<std::string> arguments, Environment extra) const {
    std::vector<std::string> argv{program_path("zorla")};
    // The two options always come before the caller's arguments.
    if (m_name_ports) argv.insert(argv.end(), {"--open-url", web_url(), "--port", std::to_string(m_daemon)});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.error = ChildStream::pipe();
    // An empty string sets a variable to empty, which differs from nullopt, which removes it.
    options.environment = {
        {"HOME", (m_dir / "home").string()},
        {"VARNHOLT_ZORLA_HOME", state().string()},
        {"VARNHOLT_USER_CONFIG_PATH", user_config().string()},
        {"VARNHOLT_ZORLA_ADMIN_CONFIG", (m_dir / "no-admin.json").string()},
        {"VARNHOLT_ZORLA_TRAY", tray_stand_in().string()},
        {"VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", ""},
        {"VARNHOLT_ZORLA_DESKTOP_SHELL", ""},
        // Never a real display: nothing of a test shows on a developer's.
        {"DISPLAY", ":zorla-test"},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
    // Assigning through operator[] lets extra override the defaults above; for example
    // k_no_display turns DISPLAY ":zorla-test" into a removal.
    for (auto& [name, value] : extra) options.environment[name] = value;
    Child child(argv, options);
    ProcessResult result;
    if (!child.started()) {
        // exit_code keeps the default of ProcessResult, so a test sees the failure through err.
        result.err = "spawn failed";
        return result;
    }
    // Both streams are read before the wait, so the exit status is taken only after the output has
    // been collected.
    ChildOutput output = child.communicate();
    result.out = std::move(output.out);
    result.err = std::move(output.err);
    result.exit_code = child.wait_to_end();
    return result;
}

namespace {

/// The NUL-separated fields of a /proc file.
std::vector<std::string> proc_fields(const fs::path& file) {
    // environ and cmdline separate their entries with NUL bytes, not line feeds.
    const std::string bytes = read_file(file);
    std::vector<std::string> fields;
    for (const std::string_view field : util::split(bytes, '\0')) fields.emplace_back(field);
    return fields;
}

}  // namespace

std::vector<ServiceProcess> processes_serving(const fs::path& state_root) {
    const std::string wanted = "VARNHOLT_ZORLA_HOME=" + state_root.string();
    std::vector<ServiceProcess> found;
    for (const std::uint32_t pid : platform::list_process_ids()) {
        // The test process itself is never reported or killed.
        if (pid == static_cast<std::uint32_t>(::getpid())) continue;
        const fs::path proc = "/proc/" + std::to_string(pid);
        bool serves = false;
        // Whole entries are compared, so a root ".../state" does not match a process serving
        // ".../state2".
        for (const std::string& variable : proc_fields(proc / "environ")) serves = serves || variable == wanted;
        if (!serves || !platform::process_is_running(pid)) continue;
        const std::vector<std::string> argv = proc_fields(proc / "cmdline");
        // A process whose command line is empty cannot be named and is skipped.
        if (argv.empty()) continue;
        ServiceProcess process{static_cast<int>(pid), fs::path(argv.front()).filename().string(), {}};
        // For argv {"/usr/bin/node", "a", "b"} this gives program "node" and arguments "a b".
        for (std::size_t i = 1; i < argv.size(); ++i) {
            if (i > 1) process.arguments += ' ';
            process.arguments += argv[i];
        }
        found.push_back(std::move(process));
    }
    return found;
}

void end_processes_serving(const fs::path& state_root) {
    const auto none_left = [&] { return processes_serving(state_root).empty(); };
    // Processes get five seconds to exit on their own before anything is killed.
    if (eventually(none_left, 5s)) return;
    for (const ServiceProcess& process : processes_serving(state_root)) {
        std::cerr << "ending pid " << process.pid << " (" << process.program << ' ' << process.arguments
                  << "), left running for " << state_root.string() << '\n';
        ::kill(process.pid, SIGKILL);
    }
    // A process that survives SIGKILL is only reported; the test's result does not change.
    if (!eventually(none_left)) std::cerr << "processes still running for " << state_root.string() << '\n';
}

}  // namespace zorla::testing
