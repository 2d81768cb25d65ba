#pragma once

// The real web bridge (`node bin/runtime/server.mjs`) as a child of a test,
// on a state directory and a user configuration of the test's own, its
// output kept in files; and small HTTP helpers to talk to it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::web::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The Node.js program the bridge runs on.
inline std::string node_program() {
    if (fs::exists("/usr/bin/node")) return "/usr/bin/node";
    return "node";
}

/// The bridge as the build lays it out beside the programs.
inline fs::path server_script() { return fs::path(ZORLA_BIN_DIR) / "runtime" / "server.mjs"; }

/// The test's environment without any VARNHOLT_ variable or proxy, plus `extra`.
inline std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> merged = zorla::testing::isolated_environment();
    for (const auto& [name, value] : extra) merged[name] = value;
    return zorla::testing::environment_texts(merged);
}

/// Polls `condition` every 10 ms until it holds or `timeout` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

class BridgeProcess {
public:
    /// Starts `node server.mjs` with `arguments` (default: a loopback host
    /// and an ephemeral port) and VARNHOLT_ZORLA_HOME = `home`,
    /// VARNHOLT_USER_CONFIG_PATH = `user_config`, an administrator
    /// configuration that does not exist, and `extra` in its environment.
    BridgeProcess(const fs::path& home, const fs::path& user_config, const fs::path& output_dir,
                  const std::string& name = "bridge", const std::map<std::string, std::string>& extra = {},
                  std::vector<std::string> arguments = {"--host", "127.0.0.1", "--port", "0"})
        : m_out(output_dir / (name + ".out")), m_err(output_dir / (name + ".err")) {
        std::vector<std::string> argv{node_program(), server_script().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::map<std::string, std::string> environment{
            {"VARNHOLT_ZORLA_HOME", home.string()},
            {"VARNHOLT_USER_CONFIG_PATH", user_config.string()},
            {"VARNHOLT_ZORLA_ADMIN_CONFIG", (home / "no-admin-config.json").string()},
        };
        for (const auto& [key, value] : extra) environment[key] = value;
        m_pid = zorla::testing::spawn_with_output_files(argv, child_environment(environment), m_out, m_err);
    }

    ~BridgeProcess() {
        if (m_pid <= 0 || m_status) return;
        ::kill(m_pid, SIGTERM);
        if (!wait_for_exit(10s)) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit(10s);
        }
    }

    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return m_pid; }

    /// The port from the bridge's "listening on" line; nullopt when it
    /// ended first or the time ran out.
    std::optional<std::uint16_t> wait_until_listening(std::chrono::milliseconds timeout = 20s) {
        static constexpr std::string_view listening = "listening on http://127.0.0.1:";
        std::optional<std::uint16_t> port;
        eventually(
            [&] {
                const std::string out = standard_output();
                const std::size_t at = out.find(listening);
                if (at != std::string::npos) {
                    const std::size_t digits = at + listening.size();
                    const std::size_t end = out.find_first_not_of("0123456789", digits);
                    if (end != std::string::npos && end > digits) {
                        port = static_cast<std::uint16_t>(std::stoi(out.substr(digits, end - digits)));
                    }
                }
                return port.has_value() || finished();
            },
            timeout);
        return port;
    }

    /// Waits for the process to end: its exit status, or 128 + the signal.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 15s) {
        eventually([&] { return finished(); }, timeout);
        return m_status;
    }

    std::string standard_output() const { return zorla::testing::read_file(m_out); }
    std::string standard_error() const { return zorla::testing::read_file(m_err); }

private:
    bool finished() {
        if (m_status) return true;
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    fs::path m_out;
    fs::path m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

using zorla::testing::HttpAnswer;

/// One request over loopback; `headers` are whole header lines without the
/// line end. A Host header naming 127.0.0.1 and `port` is added unless
/// `headers` brings one.
inline HttpAnswer send_request(std::uint16_t port, const std::string& method, const std::string& path,
                               const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    std::string raw = method + " " + path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& header : headers) {
        if (header.size() >= 5 && strncasecmp(header.c_str(), "host:", 5) == 0) has_host = true;
        raw += header + "\r\n";
    }
    if (!has_host) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const auto exchange = zorla::testing::http_exchange(port, raw);
    return zorla::testing::parse_http_answer(exchange.received);
}

}  // namespace zorla::web::testing
