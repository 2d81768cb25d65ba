#pragma once

// The real `varnholt-zorla-daemon` as a child of a test: started in the
// background on a state directory of the test's own, its output kept in
// files, and reaped (killed first when still running) when the test ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child.hpp"

namespace zorla::testing {

/// The test's environment as a program it starts should see it: without
/// any VARNHOLT_ variable (the user's own settings) and without the
/// machine's proxy settings (nothing may reach beyond 127.0.0.1), by name.
std::map<std::string, std::string> isolated_environment();

/// The texts "NAME=value" of `variables`, in name order.
std::vector<std::string> environment_texts(const std::map<std::string, std::string>& variables);

/// What every daemon a test starts gets unless the test's `environment`
/// says otherwise, so that its remote loop never leaves the machine: an API
/// base address that is not http(s) (every product API request is then
/// "disabled" and nothing is sent), and an update check against the
/// product's release API only, on a port of 127.0.0.1 where nothing listens
/// (refused at once). To let `config.json` choose the API base address
/// instead, give VARNHOLT_ZORLA_API_BASE_URL the empty text.
inline constexpr std::pair<std::string_view, std::string_view> k_offline_environment[] = {
    {"VARNHOLT_ZORLA_API_BASE_URL", "disabled:"},
    {"VARNHOLT_ZORLA_UPDATE_SOURCE", "zorla-api"},
    {"VARNHOLT_ZORLA_API_URL", "http://127.0.0.1:9"},
};

/// Writes the `daemon.json` of a service with `pid` and `started_at` that
/// listens on 127.0.0.1:19821 and accepts work, as that service would;
/// reports a failure to the running test.
void write_service_record(const std::filesystem::path& root, std::uint32_t pid, const std::string& started_at);

class DaemonProcess {
public:
    /// Starts build/bin/varnholt-zorla-daemon with `arguments` (after the
    /// program path). Its environment is the test's, without any VARNHOLT_
    /// variable and without proxy variables, plus VARNHOLT_ZORLA_HOME =
    /// `home`, an administrator configuration path and a user configuration
    /// path (VARNHOLT_USER_CONFIG_PATH) that do not exist,
    /// `k_offline_environment`, and `environment` (which wins). Standard
    /// output and error go to `<output_dir>/<name>.out` and `.err`.
    DaemonProcess(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                  const std::filesystem::path& output_dir, const std::string& name = "daemon",
                  const std::map<std::string, std::string>& environment = {});
    /// The same for another program of build/bin (the analytics service),
    /// with at most `open_file_limit` open files when given (soft and hard
    /// limit, set before the program starts).
    DaemonProcess(const std::string& program, const std::filesystem::path& home,
                  const std::vector<std::string>& arguments, const std::filesystem::path& output_dir,
                  const std::string& name, const std::map<std::string, std::string>& environment = {},
                  std::optional<std::uint64_t> open_file_limit = std::nullopt);

    pid_t pid() const { return m_child.pid(); }

    /// Waits until `daemon.json` under the home names this process and gives
    /// its port; nullopt when the process ended first or the time ran out.
    std::optional<std::uint16_t> wait_until_serving(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// The same with `analytics.json`.
    std::optional<std::uint16_t> wait_until_analytics_serving(
        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// Waits for the process to end: its exit status, or 128 + the signal
    /// that ended it; nullopt when it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /// Sends `signal` when the process has not been reaped yet.
    void send_signal(int signal);

    std::string standard_output() const;
    std::string standard_error() const;

    /// Waits until standard error has at least `size` bytes; false when the
    /// time ran out first.
    bool wait_for_error_bytes(std::size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    /// Polls `port_of_record` (the port of a record naming this process)
    /// until it gives one, the process ends or the time runs out.
    template <class PortOfRecord>
    std::optional<std::uint16_t> wait_for_record(PortOfRecord port_of_record, std::chrono::milliseconds timeout);

    std::filesystem::path m_home;
    Child m_child;
};

}  // namespace zorla::testing
