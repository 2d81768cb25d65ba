#pragma once

// The real web bridge (`node bin/runtime/server.mjs`) as a child of a test,
// on a state directory and a user configuration of the test's own, its
// output kept in files.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace zorla::testing {

/// The Node.js program the bridge runs on: the build's bin/node when there
/// is one, else the system's.
std::string node_program();

/// The bridge as the build lays it out beside the programs.
std::filesystem::path server_script();

/// The test's environment without any VARNHOLT_ variable or proxy, plus
/// `extra`, as "NAME=value" texts.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra);

class BridgeProcess {
public:
    /// Starts `node server.mjs` with `arguments` (default: a loopback host
    /// and an ephemeral port) and VARNHOLT_ZORLA_HOME = `home`,
    /// VARNHOLT_USER_CONFIG_PATH = `user_config`, an administrator
    /// configuration that does not exist, and `extra` in its environment.
    /// Standard output and error go to `<output_dir>/<name>.out` and `.err`.
    BridgeProcess(const std::filesystem::path& home, const std::filesystem::path& user_config,
                  const std::filesystem::path& output_dir, const std::string& name = "bridge",
                  const std::map<std::string, std::string>& extra = {},
                  std::vector<std::string> arguments = {"--host", "127.0.0.1", "--port", "0"});
    /// Asks a bridge that still runs to stop (SIGTERM), and ends it by
    /// force when it has not within ten seconds.
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return m_child.pid(); }

    /// The port from the bridge's "listening on" line; nullopt when it
    /// ended first or the time ran out.
    std::optional<std::uint16_t> wait_until_listening(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// Waits for the process to end: its exit status, or 128 + the signal.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    std::string standard_output() const { return m_child.output_text(); }
    std::string standard_error() const { return m_child.error_text(); }

private:
    Child m_child;
};

}  // namespace zorla::testing
