/*
 * Starts a test's daemon or another build program as a Child with an isolated, offline environment
 * and with standard output and error kept in files, then waits on the state records it writes.
 * isolated_environment strips VARNHOLT_ and proxy variables. daemon_environment then adds the
 * home, configuration paths inside it, k_offline_environment and the test's extras, in that order
 * of priority. The readiness waits poll a record in the home's state layout until it names this
 * process's pid, and stop early once the child has ended.
 */
#include "support/daemon_process.hpp"

#include <gtest/gtest.h>

#include "records/service_records.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace zorla::testing {

std::map<std::string, std::string> isolated_environment() {
    std::map<std::string, std::string> merged = own_environment();
    // Removal by prefix keeps any VARNHOLT_ setting of the user running the tests away from the
    // program.
    std::erase_if(merged, [](const auto& variable) { return variable.first.starts_with("VARNHOLT_"); });
    for (const char* proxy : k_proxy_variables) merged.erase(proxy);
    return merged;
}

// The map gives the texts in name order.
std::vector<std::string> environment_texts(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> texts;
    texts.reserve(variables.size());
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    return texts;
}

namespace {

/// The port of the record `read` gives, while it names process `pid`.
template <class Read>
auto recorded_port(Read read, pid_t pid) {
    // read and pid are captured by copy, so the lambda can outlive this call. A record counts only
    // when reading succeeded, a record exists and its pid matches, so a stale record left by an
    // earlier process keeps the wait going.
    return [read, pid](const state::StateLayout& layout) -> std::optional<std::uint16_t> {
        auto record = read(layout);
        if (record.ok() && *record && static_cast<pid_t>((*record)->pid) == pid) return (*record)->port;
        return std::nullopt;
    };
}

std::vector<std::string> daemon_environment(const std::filesystem::path& home,
                                            const std::map<std::string, std::string>& extra) {
    // Later assignments win: `extra` over the offline settings, those over the home and
    // configuration paths, and those over the inherited variables.
    std::map<std::string, std::string> merged = isolated_environment();
    merged["VARNHOLT_ZORLA_HOME"] = home.string();
    merged["VARNHOLT_ZORLA_ADMIN_CONFIG"] = (home / "no-admin-config.json").string();
    // Never the sign-in of the user running the tests.
    merged["VARNHOLT_USER_CONFIG_PATH"] = (home / "no-user-config.json").string();
    for (const auto& [name, value] : k_offline_environment) merged[std::string(name)] = std::string(value);
    for (const auto& [name, value] : extra) merged[name] = value;
    return environment_texts(merged);
}

std::vector<std::string> program_argv(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program_path(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

ChildOptions daemon_options(const std::filesystem::path& home, const std::filesystem::path& output_dir,
                            const std::string& name, const std::map<std::string, std::string>& environment,
                            std::optional<std::uint64_t> open_file_limit) {
    ChildOptions options;
    options.open_file_limit = open_file_limit;
    // Null input gives the daemon end of file at once; files named after `name` let several
    // processes share one output folder.
    options.input = ChildStream::null_device();
    options.output = ChildStream::file(output_dir / (name + ".out"));
    options.error = ChildStream::file(output_dir / (name + ".err"));
    // Passed as the exact environment, so the Child does not merge in the test's own variables
    // again.
    options.exact_environment = daemon_environment(home, environment);
    return options;
}

}  // namespace

// Fixed port 19821 with the matching URL; a failed write is reported as a non-fatal test failure,
// and the function returns normally.
void write_service_record(const std::filesystem::path& root, std::uint32_t pid, const std::string& started_at) {
    records::DaemonRecord record;
    record.pid = pid;
    record.host = "127.0.0.1";
    record.port = 19821;
    record.url = "http://127.0.0.1:19821";
    record.accepting_work = true;
    record.started_at = started_at;
    const auto written = state::write_daemon_record(state::state_layout_for_root(root), record);
    EXPECT_TRUE(written.ok()) << written.error().to_string();
}

// Delegates with no open-file limit.
DaemonProcess::DaemonProcess(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                             const std::filesystem::path& output_dir, const std::string& name,
                             const std::map<std::string, std::string>& environment)
    : DaemonProcess("varnholt-zorla-daemon", home, arguments, output_dir, name, environment) {}

DaemonProcess::DaemonProcess(const std::string& program, const std::filesystem::path& home,
                             const std::vector<std::string>& arguments, const std::filesystem::path& output_dir,
                             const std::string& name, const std::map<std::string, std::string>& environment,
                             std::optional<std::uint64_t> open_file_limit)
    : m_home(home),
      m_child(program_argv(program, arguments), daemon_options(home, output_dir, name, environment, open_file_limit)) {}

std::optional<int> DaemonProcess::wait_for_exit(std::chrono::milliseconds timeout) { return m_child.wait(timeout); }

template <class PortOfRecord>
std::optional<std::uint16_t> DaemonProcess::wait_for_record(PortOfRecord port_of_record,
                                                            std::chrono::milliseconds timeout) {
    // The layout is computed once, and every poll reads through it.
    const auto layout = state::state_layout_for_root(m_home);
    std::optional<std::uint16_t> port;
    eventually(
        [&] {
            port = port_of_record(layout);
            // Each poll also checks whether the child has been reaped, using a zero limit, so a
            // daemon that exits ends the wait instead of letting it run to the timeout.
            return port.has_value() || m_child.wait(std::chrono::milliseconds(0)).has_value();
        },
        timeout);
    // Holds the last poll's value: nullopt after a timeout or an early exit.
    return port;
}

std::optional<std::uint16_t> DaemonProcess::wait_until_serving(std::chrono::milliseconds timeout) {
    return wait_for_record(recorded_port(state::read_daemon_record, pid()), timeout);
}

std::optional<std::uint16_t> DaemonProcess::wait_until_analytics_serving(std::chrono::milliseconds timeout) {
    return wait_for_record(recorded_port(state::read_analytics_record, pid()), timeout);
}

void DaemonProcess::send_signal(int signal) { m_child.signal(signal); }

std::string DaemonProcess::standard_output() const { return m_child.output_text(); }
std::string DaemonProcess::standard_error() const { return m_child.error_text(); }

bool DaemonProcess::wait_for_error_bytes(std::size_t size, std::chrono::milliseconds timeout) {
    // Rereads the whole error file on each poll and compares only its length.
    return eventually([&] { return standard_error().size() >= size; }, timeout);
}

}  // namespace zorla::testing
