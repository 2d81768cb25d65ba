#include "support/daemon_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace zorla::testing {

std::map<std::string, std::string> isolated_environment() {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos || text.starts_with("VARNHOLT_")) continue;
        merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const char* proxy : k_proxy_variables) merged.erase(proxy);
    return merged;
}

std::vector<std::string> environment_texts(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> texts;
    texts.reserve(variables.size());
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    return texts;
}

namespace {

constexpr std::chrono::milliseconds k_poll{10};

/// The port of the record `read` gives, while it names process `pid`.
template <class Read>
auto recorded_port(Read read, pid_t pid) {
    return [read, pid](const state::StateLayout& layout) -> std::optional<std::uint16_t> {
        auto record = read(layout);
        if (record.ok() && *record && static_cast<pid_t>((*record)->pid) == pid) return (*record)->port;
        return std::nullopt;
    };
}

std::vector<std::string> daemon_environment(const std::filesystem::path& home,
                                            const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged = isolated_environment();
    merged["VARNHOLT_ZORLA_HOME"] = home.string();
    merged["VARNHOLT_ZORLA_ADMIN_CONFIG"] = (home / "no-admin-config.json").string();
    // Never the sign-in of the user running the tests.
    merged["VARNHOLT_USER_CONFIG_PATH"] = (home / "no-user-config.json").string();
    for (const auto& [name, value] : k_offline_environment) merged[std::string(name)] = std::string(value);
    for (const auto& [name, value] : extra) merged[name] = value;
    return environment_texts(merged);
}

}  // namespace

DaemonProcess::DaemonProcess(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                             const std::filesystem::path& output_dir, const std::string& name,
                             const std::map<std::string, std::string>& environment)
    : DaemonProcess("varnholt-zorla-daemon", home, arguments, output_dir, name, environment) {}

DaemonProcess::DaemonProcess(const std::string& program, const std::filesystem::path& home,
                             const std::vector<std::string>& arguments, const std::filesystem::path& output_dir,
                             const std::string& name, const std::map<std::string, std::string>& environment)
    : m_home(home), m_out(output_dir / (name + ".out")), m_err(output_dir / (name + ".err")) {
    std::vector<std::string> argv{program_path(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_pid = spawn_with_output_files(argv, daemon_environment(home, environment), m_out, m_err);
}

DaemonProcess::~DaemonProcess() {
    if (m_pid <= 0 || m_status) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<int> DaemonProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (m_status || m_pid <= 0) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(k_poll);
    }
}

template <class PortOfRecord>
std::optional<std::uint16_t> DaemonProcess::wait_for_record(PortOfRecord port_of_record,
                                                            std::chrono::milliseconds timeout) {
    const auto layout = state::state_layout_for_root(m_home);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto port = port_of_record(layout)) return port;
        if (wait_for_exit(std::chrono::milliseconds(0))) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(k_poll);
    }
}

std::optional<std::uint16_t> DaemonProcess::wait_until_serving(std::chrono::milliseconds timeout) {
    return wait_for_record(recorded_port(state::read_daemon_record, m_pid), timeout);
}

std::optional<std::uint16_t> DaemonProcess::wait_until_analytics_serving(std::chrono::milliseconds timeout) {
    return wait_for_record(recorded_port(state::read_analytics_record, m_pid), timeout);
}

void DaemonProcess::send_signal(int signal) {
    if (m_pid > 0 && !m_status) ::kill(m_pid, signal);
}

std::string DaemonProcess::standard_output() const { return read_file(m_out); }
std::string DaemonProcess::standard_error() const { return read_file(m_err); }

bool DaemonProcess::wait_for_error_bytes(std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (standard_error().size() < size) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(k_poll);
    }
    return true;
}

}  // namespace zorla::testing
