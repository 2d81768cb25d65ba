/*
 * Runs the web bridge as a Node child process of a test and stops it afterwards. bridge_argv
 * builds the command: the Node program, the server script, then the caller's arguments.
 * bridge_options routes input from the null device, sends output and errors to named files, and
 * builds the environment from the isolated environment, three fixed VARNHOLT variables and the
 * caller's extras. wait_until_listening polls the captured output for the port, and the destructor
 * sends SIGTERM and then waits.
 */
#include "support/bridge_process.hpp"

#include <signal.h>

#include <string_view>

#include "support/daemon_process.hpp"
#include "support/eventually.hpp"

namespace zorla::testing {

namespace fs = std::filesystem;

namespace {

ChildOptions bridge_options(const fs::path& home, const fs::path& user_config, const fs::path& output_dir,
                            const std::string& name, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> environment{
        {"VARNHOLT_ZORLA_HOME", home.string()},
        {"VARNHOLT_USER_CONFIG_PATH", user_config.string()},
        {"VARNHOLT_ZORLA_ADMIN_CONFIG", (home / "no-admin-config.json").string()},
    };
    // The extras are applied last, so a test can replace any of the three fixed variables.
    for (const auto& [key, value] : extra) environment[key] = value;
    ChildOptions options;
    options.input = ChildStream::null_device();
    // Different names keep several bridges in one output directory from writing to the same files.
    options.output = ChildStream::file(output_dir / (name + ".out"));
    options.error = ChildStream::file(output_dir / (name + ".err"));
    options.exact_environment = child_environment(environment);
    return options;
}

std::vector<std::string> bridge_argv(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{node_program(), server_script().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

std::string node_program() {
    // The build's own when the system's is too old for the bridge.
    const fs::path beside = fs::path(ZORLA_BIN_DIR) / "node";
    // Lookup order is the build's bin directory, then /usr/bin/node, then the bare name "node".
    if (fs::exists(beside)) return beside.string();
    if (fs::exists("/usr/bin/node")) return "/usr/bin/node";
    return "node";
}

fs::path server_script() { return fs::path(ZORLA_BIN_DIR) / "runtime" / "server.mjs"; }

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    // Keys in extra replace isolated values with the same name.
    std::map<std::string, std::string> merged = isolated_environment();
    for (const auto& [name, value] : extra) merged[name] = value;
    return environment_texts(merged);
}

BridgeProcess::BridgeProcess(const fs::path& home, const fs::path& user_config, const fs::path& output_dir,
                             const std::string& name, const std::map<std::string, std::string>& extra,
                             std::vector<std::string> arguments)
    : m_child(bridge_argv(arguments), bridge_options(home, user_config, output_dir, name, extra)) {}

BridgeProcess::~BridgeProcess() {
    // Nothing is done when the child never started or its status is already known.
    if (!m_child.started() || m_child.status()) return;
    m_child.signal(SIGTERM);
    // What is left is ended by force when the child goes.
    m_child.wait(std::chrono::seconds(10));
}

std::optional<std::uint16_t> BridgeProcess::wait_until_listening(std::chrono::milliseconds timeout) {
    static constexpr std::string_view listening = "listening on http://127.0.0.1:";
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
            const std::string out = standard_output();
            const std::size_t at = out.find(listening);
            if (at != std::string::npos) {
                const std::size_t digits = at + listening.size();
                const std::size_t end = out.find_first_not_of("0123456789", digits);
                // If no non-digit follows yet, the line may be only partly written, so the search
                // waits for a later poll instead of reading a cut-off number.
                if (end != std::string::npos && end > digits) {
                    port = static_cast<std::uint16_t>(std::stoi(out.substr(digits, end - digits)));
                }
            }
            // Polling also stops once a zero-length wait reports an exit, leaving port as nullopt.
            return port.has_value() || m_child.wait(std::chrono::milliseconds(0)).has_value();
        },
        timeout);
    return port;
}

std::optional<int> BridgeProcess::wait_for_exit(std::chrono::milliseconds timeout) { return m_child.wait(timeout); }

}  // namespace zorla::testing
