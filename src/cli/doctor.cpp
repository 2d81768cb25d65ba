/*
 * Runs the environment checks behind `zorla doctor` and prints them as one pretty JSON report.
 * build_doctor_report first resolves the web, daemon and analytics ports. It then appends checks
 * in a fixed order: state directory, sibling binaries, Node runtime (run with `--version`), web
 * bridge script and its build, Varnholt CLI, the three ports, and another running controller. Each
 * DoctorCheck has the status "ok", "warn" or "fail", and a "fail" clears the report's ok flag.
 * print_doctor_report turns a cleared flag into exit status 1. serialize_doctor_report writes the
 * keys in the fixed order it lists them.
 */
#include "cli/doctor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <asio.hpp>

#include "api/loopback_client.hpp"
#include "cli/launch.hpp"
#include "cli/service_probes.hpp"
#include "install/siblings.hpp"
#include "install/web_server.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/child_process.hpp"
#include "platform/listener.hpp"
#include "platform/process.hpp"
#include "platform/state_files.hpp"
#include "platform/unique_fd.hpp"
#include "util/text.hpp"
#include "util/wait_until.hpp"

namespace zorla::cli {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Aggregate initialisation, so the arguments follow DoctorCheck's member order: id, label, status,
// detail, hint.
DoctorCheck make_doctor_check(std::string id, std::string label, std::string status, std::string detail,
                              std::string hint) {
    return {std::move(id), std::move(label), std::move(status), std::move(detail), std::move(hint)};
}

// A found path gives an ok check whose detail is the path and whose hint is empty. A failed lookup
// gives a fail check with the error text and the given hint.
DoctorCheck lookup_check(std::string id, std::string label, const Result<fs::path>& found, std::string hint) {
    if (found) return make_doctor_check(std::move(id), std::move(label), "ok", found->string(), "");
    return make_doctor_check(std::move(id), std::move(label), "fail", found.error().to_string(), std::move(hint));
}

// Shared by both failure branches of state_dir_check, so a missing folder and an unwritable root
// give the same advice.
constexpr std::string_view k_state_hint =
    "Make sure your home directory is writable, or set VARNHOLT_ZORLA_HOME to a writable folder.";

// Two stages: the state folders must exist, and the root must accept a new file. Either failure
// gives a fail check.
DoctorCheck state_dir_check(const state::StateLayout& layout) {
    if (auto created = state::ensure_state_dirs(layout); !created) {
        return make_doctor_check("state-dir", "State directory", "fail", created.error().to_string(),
                                 std::string(k_state_hint));
    }
    // A name of our own, created exclusively and never through a link, so
    // the probe cannot be turned into a write somewhere else.
    const fs::path probe = layout.root / (".write-probe." + std::to_string(::getpid()));
    // O_EXCL makes the open fail when the name already exists, for example a probe file left by an
    // earlier run with the same pid. That case is reported as not writable.
    Result<platform::UniqueFd> fd = platform::open_regular_file(probe, O_WRONLY | O_CREAT | O_EXCL);
    std::optional<Error> failure;
    if (!fd) {
        failure = std::move(fd).error();
    } else if (::write(fd->get(), "ok", 2) != 2) {
        // The write must return exactly 2 for the two bytes. Any other count fails the check with
        // the current errno.
        failure = Error::os(errno);
    }
    // Only a probe this check created is removed; a best-effort clean-up.
    if (fd) {
        *fd = platform::UniqueFd();
        (void)platform::remove_file(probe);
    }
    // The failure is reported only after the clean-up above, so a failed write still removes the
    // probe file it created.
    if (failure) {
        return make_doctor_check("state-dir", "State directory", "fail",
                                 probe.string() + " is not writable: " + failure->to_string(),
                                 std::string(k_state_hint));
    }
    // The detail is the state root itself, not the probe path.
    return make_doctor_check("state-dir", "State directory", "ok", layout.root.string(), "");
}

// Fails in three ways, each with its own hint: no runtime is found, the runtime cannot run or
// exits nonzero within 10 seconds, or its output is not a version. A parsed version must also be
// 22 with minor at least 13, or major 24 or higher.
DoctorCheck node_check() {
    Result<fs::path> node = install::locate_node_exe();
    if (!node) {
        return make_doctor_check("node-runtime", "Node.js runtime", "fail", node.error().to_string(),
                                 "Reinstall Varnholt Zorla (installers bundle Node), or install Node.js 22.13 LTS or "
                                 "24+ and set VARNHOLT_ZORLA_NODE.");
    }
    const ProbeOutcome probe = probe_node_version(*node, {"--version"}, 10s);
    if (!probe.ok) {
        return make_doctor_check(
            "node-runtime", "Node.js runtime", "fail", node->string() + " could not be executed: " + probe.text,
            "On macOS, remove the quarantine flag with `xattr -dr com.apple.quarantine \"/Applications/Varnholt "
            "Zorla.app\"` and try again.");
    }
    // The same trimmed text is parsed and shown in the detail, so the detail keeps a leading 'v'
    // such as "v22.14.0".
    const std::string output(util::trim(probe.text));
    const auto version = parse_node_version(output);
    if (!version) {
        std::string quoted;
        // Output that is not a version is shown in escaped form, so quotes or control characters
        // in it stay inside the detail text.
        json::append_escaped(quoted, output);
        return make_doctor_check("node-runtime", "Node.js runtime", "fail",
                                 node->string() + " did not report a Node.js version (got " + quoted + ")",
                                 "Reinstall Varnholt Zorla or point VARNHOLT_ZORLA_NODE at a Node.js executable.");
    }
    // Examples: 22.13 and 24.0 pass; 22.12, 23.5 and 20.18 fail. The patch number is never
    // consulted.
    const bool supported = version->major >= 24 || (version->major == 22 && version->minor >= 13);
    if (supported) return make_doctor_check("node-runtime", "Node.js runtime", "ok", output + " at " + node->string(), "");
    return make_doctor_check("node-runtime", "Node.js runtime", "fail",
                             output + " at " + node->string() + " is unsupported; use Node 22.13 LTS or 24+",
                             "Reinstall Varnholt Zorla or point VARNHOLT_ZORLA_NODE at Node.js 22.13 LTS or 24+.");
}

// A port passes if a trial bind succeeds. If the bind fails, ours() is called, and the port still
// passes when a Zorla service answers there. Otherwise the check fails and names the bind error.
template <class Ours>
DoctorCheck port_check(std::string id, std::string label, std::string_view host, std::uint16_t port, Ours ours) {
    const std::string at = std::string(host) + ":" + std::to_string(port);
    Result<std::uint16_t> bound = platform::trial_listen(host, port);
    if (bound) return make_doctor_check(std::move(id), std::move(label), "ok", at + " is free", "");
    if (ours()) return make_doctor_check(std::move(id), std::move(label), "ok", at + " is already served by Varnholt Zorla", "");
    return make_doctor_check(std::move(id), std::move(label), "fail",
                             at + " is in use by another program (" + bound.error().to_string() + ")",
                             "Stop the other program or run Varnholt Zorla with a different port (zorla --port / "
                             "--open-url). Port " +
                                 std::to_string(port) + " must be free.");
}

// Uses the error_code overload, so a missing or unreadable path gives false instead of throwing.
bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}  // namespace

// Strips surrounding whitespace and any leading 'v's, then splits off at most three fields at '.',
// '+' or '-'. For example, "v22.13.1" gives 22.13.1. "24" gives nullopt because it has only one
// field. "22.13.0-rc" gives 22.13.0, because the third field stops at '-'.
std::optional<NodeVersion> parse_node_version(std::string_view text) {
    text = util::trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::vector<std::string_view> parts;
    // Anything after the third field is left unread.
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = text.find_first_of(".+-");
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            text = {};
            break;
        }
        text.remove_prefix(end + 1);
    }
    // Accepts one leading '+' followed by decimal digits only. An empty field, any other
    // character, or a value above UINT32_MAX gives nullopt. The 64-bit accumulator is checked
    // after each digit, so it cannot wrap before the limit is seen.
    const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            if (value > UINT32_MAX) return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    };
    // Major and minor are both required: "v" and "abc" each yield a single field and are rejected
    // here.
    if (parts.size() < 2) return std::nullopt;
    const auto major = number(parts[0]);
    const auto minor = number(parts[1]);
    if (!major || !minor) return std::nullopt;
    NodeVersion version{*major, *minor, 0};
    // A bad patch field does not reject the version; it becomes 0, so "22.13.x" gives 22.13.0.
    if (parts.size() > 2) version.patch = number(parts[2]).value_or(0);
    return version;
}

// Runs `program` and waits at most `timeout`. The result is ok, with the child's standard output,
// only on exit status 0; otherwise the text explains the failure.
ProbeOutcome probe_node_version(const fs::path& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds timeout) {
    // Output goes to unnamed files: nothing has to be read while it runs.
    Result<platform::UniqueFd> out = platform::open_anonymous_file();
    if (!out) return {false, out.error().to_string()};
    Result<platform::UniqueFd> err = platform::open_anonymous_file();
    if (!err) return {false, err.error().to_string()};
    asio::io_context context;
    platform::ChildCommand command;
    command.program = program;
    command.arguments = arguments;
    command.environment = platform::inherited_environment();
    platform::remove_environment_variable(command.environment, "VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN");
    platform::set_environment_variable(command.environment, "PATH", install::extended_search_path());
    // Standard input comes from the null device, so a child that reads input sees end of file
    // instead of blocking until the timeout.
    command.standard_input = platform::ChildStream::null_device();
    command.standard_output = platform::ChildStream::descriptor(out->get());
    command.standard_error = platform::ChildStream::descriptor(err->get());
    Result<platform::ChildProcess> child = platform::ChildProcess::start(context.get_executor(), command);
    if (!child) return {false, child.error().to_string()};
    // Seeded as a successful "not yet exited". Only an error from try_wait turns it into an error.
    Result<std::optional<platform::ChildExit>> waited = std::optional<platform::ChildExit>();
    // Polls every 25 ms. The predicate also stops on a try_wait error, so that error is reported
    // at once rather than after the whole timeout.
    const bool settled = util::wait_until(timeout, 25ms, [&] {
        waited = child->try_wait();
        return !waited || waited->has_value();
    });
    if (!waited) return {false, waited.error().to_string()};
    // A child still running at the deadline is killed. For node_check's 10 s this reports "timed
    // out after 10000 ms".
    if (!settled) {
        child->kill();
        return {false, "timed out after " + std::to_string(timeout.count()) + " ms"};
    }
    const platform::ChildExit ended = **waited;
    // Reads with pread from offset 0. The child wrote through the same open file, so the
    // descriptor's shared position already sits past the output. Reading stops at end of file, on
    // an error, or once more than 1 MiB is gathered.
    const auto read_all = [](int fd) {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
            offset += got;
            if (text.size() > 1024 * 1024) break;
        }
        return text;
    };
    const std::string standard_output = read_all(out->get());
    // On a nonzero exit the detail prefers trimmed standard error and falls back to trimmed
    // standard output. A successful run returns its output untrimmed.
    if (ended.code != 0) {
        std::string detail(util::trim(read_all(err->get())));
        if (detail.empty()) detail = std::string(util::trim(standard_output));
        return {false, "exit status " + std::to_string(ended.code) + ": " + detail};
    }
    return {true, standard_output};
}

// Unless fixed_port is set, the configured daemon port goes through
// settings_with_distinct_daemon_port and then settings_with_recorded_daemon. The analytics port
// comes from its record for this host.
DoctorReport build_doctor_report(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    const std::uint16_t web_port = service_web_port(layout, settings);
    std::uint16_t daemon_port = settings.port;
    if (!settings.fixed_port) {
        daemon_port = settings_with_recorded_daemon(layout, settings_with_distinct_daemon_port(settings, web_port)).port;
    }
    // Last guard against a clash: a web port of 4000 with a daemon port of 4000 gives a daemon
    // port of 4001. A daemon port of 0, or a web port of 65535, is left as it is, which avoids
    // wrapping.
    if (daemon_port != 0 && daemon_port == web_port && web_port != 65535) {
        daemon_port = static_cast<std::uint16_t>(web_port + 1);
    }
    const std::uint16_t analytics_port = recorded_analytics_port(layout, settings.host);
    const std::string& host = settings.host;

    DoctorReport report;
    report.state_dir = layout.root.string();
    // The log directory is reported as the state root itself.
    report.log_dir = layout.root.string();
    report.web_url = "http://" + host + ":" + std::to_string(web_port);
    report.daemon_url = "http://" + host + ":" + std::to_string(daemon_port);

    auto& checks = report.checks;
    checks.push_back(state_dir_check(layout));
    checks.push_back(lookup_check("daemon-binary", "Zorla daemon", install::locate_daemon_exe(layout),
                                  "Reinstall Varnholt Zorla so varnholt-zorla-daemon sits next to the app binary."));
    checks.push_back(lookup_check("analytics-binary", "Zorla analytics", install::locate_analytics_exe(layout),
                                  "Reinstall Varnholt Zorla so varnholt-zorla-analytics sits next to the app binary."));
    // A desktop shell named by VARNHOLT_ZORLA_DESKTOP_SHELL replaces the tray lookup only when the
    // value is non-empty and names a regular file. Otherwise the tray binary must be located the
    // usual way.
    const char* shell = std::getenv("VARNHOLT_ZORLA_DESKTOP_SHELL");
    if (shell != nullptr && *shell != '\0' && names_regular_file(shell)) {
        checks.push_back(make_doctor_check("tray-binary", "Desktop controller", "ok", "desktop app " + std::string(shell), ""));
    } else {
        checks.push_back(lookup_check("tray-binary", "Desktop controller", install::locate_tray_exe(layout),
                                      "Reinstall Varnholt Zorla so varnholt-zorla-tray sits next to the app binary."));
    }
    checks.push_back(node_check());

    // The build check depends on the located script. Without server.mjs, both the bridge check and
    // the build check fail, and the build check gives no hint.
    Result<fs::path> script =
        install::locate_server_script(layout, std::nullopt, install::running_program_folder(), std::nullopt);
    if (script) {
        checks.push_back(make_doctor_check("web-server", "Web bridge (server.mjs)", "ok", script->string(), ""));
        const fs::path build = install::web_build_index(*script);
        std::error_code error;
        // exists with an error_code: a stat error also counts as missing.
        checks.push_back(!fs::exists(build, error) ? make_doctor_check("web-build", "Web app build", "fail", build.string() + " is missing",
                                                   "Run `bun run build` in a source checkout, or reinstall the packaged app.")
                               : make_doctor_check("web-build", "Web app build", "ok", build.string(), ""));
    } else {
        checks.push_back(make_doctor_check("web-server", "Web bridge (server.mjs)", "fail",
                                           "server.mjs was not found in the app resources",
                                           "Reinstall Varnholt Zorla, or set VARNHOLT_ZORLA_WEB_SERVER to a server.mjs path."));
        checks.push_back(make_doctor_check("web-build", "Web app build", "fail",
                                           "cannot look for dist/index.html without server.mjs", ""));
    }

    // The CLI check can only warn, never fail the report. A bundled CLI found beside the script is
    // ok. A system CLI on the search path, or none at all, gives "warn".
    std::optional<fs::path> agent_cli = script ? install::locate_agent_cli(*script) : std::nullopt;
    if (agent_cli) {
        checks.push_back(make_doctor_check("varnholt-cli", "Bundled Varnholt CLI", "ok", agent_cli->string(), ""));
    } else {
        std::optional<fs::path> system_cli;
        const std::string search = install::extended_search_path();
        // Walks the colon-separated search path by hand, and the first entry holding a regular
        // file named varnholt wins. Empty entries, as in "a::b" or a trailing ':', are skipped.
        // The loop ends once start passes search.size(): for "a:b", start goes 0, 2, 4.
        for (std::size_t start = 0; start <= search.size() && !system_cli;) {
            const std::size_t end = std::min(search.find(':', start), search.size());
            const fs::path candidate = fs::path(search.substr(start, end - start)) / "varnholt";
            if (end > start && names_regular_file(candidate)) system_cli = candidate;
            start = end + 1;
        }
        checks.push_back(system_cli
                             ? make_doctor_check("varnholt-cli", "Bundled Varnholt CLI", "warn",
                                                 "bundled CLI missing; using system CLI at " + system_cli->string(),
                                                 "Reinstall Varnholt Zorla to restore the bundled Varnholt CLI.")
                             : make_doctor_check("varnholt-cli", "Bundled Varnholt CLI", "warn",
                                                 "no bundled or system Varnholt CLI was found; Varnholt members cannot "
                                                 "run until one exists",
                                                 "Reinstall Varnholt Zorla, or install the Varnholt CLI and sign in "
                                                 "with `varnholt login`."));
    }

    // Each ours() probe asks the service expected on that port: the web bridge's health, the
    // daemon's GET /status, and the analytics health.
    checks.push_back(port_check("web-port", "Web app port", host, web_port,
                                [&] { return install::probe_web_server_health(host, web_port); }));
    checks.push_back(port_check("daemon-port", "Daemon API port", host, daemon_port,
                                [&] { return api::send_loopback_request(host, daemon_port, "GET", "/status").ok(); }));
    checks.push_back(port_check("analytics-port", "Analytics port", host, analytics_port,
                                [&] { return probe_analytics_health(host, analytics_port); }));

    // Only another live controller warns. A record naming this process, a pid no longer running,
    // or an unreadable or absent record all count as none.
    auto tray = read_tray_record(layout);
    if (tray.ok() && tray->has_value() && (*tray)->pid != static_cast<std::uint32_t>(::getpid()) &&
        platform::process_is_running((*tray)->pid)) {
        checks.push_back(make_doctor_check("tray", "Desktop controller instance", "warn",
                                           "another Varnholt Zorla controller is already running (pid " +
                                               std::to_string((*tray)->pid) + ")",
                                           "The existing menu bar / tray instance will be reused."));
    } else {
        checks.push_back(make_doctor_check("tray", "Desktop controller instance", "ok", "no other controller running", ""));
    }

    // Only "fail" clears ok; "warn" checks leave it untouched.
    for (const DoctorCheck& check : checks) {
        if (check.status == "fail") report.ok = false;
    }
    // Stamped after every check has run.
    report.generated_at = state::now_unix_ms_text();
    return report;
}

// Keys are written in the order below, "ok" first, and each check's five text fields in one fixed
// order. element() precedes each array item.
std::string serialize_doctor_report(const DoctorReport& report) {
    std::string out;
    json::Writer writer(out, json::Style::pretty);
    writer.begin_object();
    writer.key("ok");
    writer.boolean(report.ok);
    const auto text = [&](std::string_view key, const std::string& value) {
        writer.key(key);
        writer.string(value);
    };
    text("generatedAt", report.generated_at);
    text("stateDir", report.state_dir);
    text("logDir", report.log_dir);
    text("webUrl", report.web_url);
    text("daemonUrl", report.daemon_url);
    writer.key("checks");
    writer.begin_array();
    for (const DoctorCheck& check : report.checks) {
        writer.element();
        writer.begin_object();
        text("id", check.id);
        text("label", check.label);
        text("status", check.status);
        text("detail", check.detail);
        text("hint", check.hint);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    return out;
}

// Exit status 1 when any check failed and 0 otherwise. The JSON goes to standard output in both
// cases.
CommandOutput print_doctor_report(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    const DoctorReport report = build_doctor_report(layout, settings);
    CommandOutput output = pretty_record_output(serialize_doctor_report(report));
    output.exit_code = report.ok ? 0 : 1;
    return output;
}

}  // namespace zorla::cli
