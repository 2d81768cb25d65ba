#include "daemon/runs/native_launch.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/siblings.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "native_work_intents/journal.hpp"
#include "owned_jobs/owned_job.hpp"
#include "platform/atomic_file.hpp"
#include "platform/child_process.hpp"
#include "platform/error_code.hpp"
#include "platform/job_socket.hpp"
#include "platform/standard_error.hpp"
#include "platform/state_files.hpp"
#include "platform/task_runtime.hpp"
#include "platform/unique_fd.hpp"
#include "state/config.hpp"
#include "state/daemon_log.hpp"
#include "state/layout.hpp"
#include "state/user_config.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace zorla::daemon::runs {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using native_work_intents::NativeWorkIntent;
using platform::ChildExit;
using platform::ChildProcess;

constexpr auto k_reply_deadline = 35s;
constexpr std::size_t k_reply_line_limit = 8192;
constexpr auto k_watch_period = 250ms;
/// A log of more than this many bytes stops its run.
constexpr std::uintmax_t k_log_limit = 33'554'432;
constexpr auto k_kill_grace = 2500ms;
constexpr auto k_supervisor_exit_deadline = 10s;

constexpr std::string_view k_context_changed = "The Zorla context changed before execution.";
constexpr std::string_view k_credential_changed = "The sign-in credential changed before execution.";
constexpr std::string_view k_missing_response_pipe = "Missing job response pipe";
constexpr std::string_view k_supervisor_not_started = "The native job supervisor did not start";
constexpr std::string_view k_account_data_not_work_folder = "Private Zorla account data is not a work folder.";
constexpr std::string_view k_identity_unavailable = "Native launch identity is unavailable";
constexpr std::string_view k_launch_mismatch = "The native launch did not match its job supervisor";
constexpr std::string_view k_missing_control_pipe = "Missing job control pipe";
constexpr std::string_view k_cleanup_not_confirmed = "Native job cleanup was not confirmed";
constexpr std::string_view k_invalid_reply = "The native job supervisor stopped or returned an invalid reply";
constexpr std::string_view k_supervision_failed = "Native job supervision failed";
constexpr std::string_view k_deadline_elapsed = "deadline has elapsed";
constexpr std::string_view k_invalid_utf8 = "stream did not contain valid UTF-8";

constexpr std::string_view k_start_line = "start\n";
constexpr std::string_view k_terminate_line = "{\"action\":\"terminate\"}\n";

using platform::UniqueFd;

/// The private agent configuration of a run; removed (quietly) when the
/// launch ends, however it ends.
class PrivateConfigFile {
public:
    PrivateConfigFile() = default;
    PrivateConfigFile(const PrivateConfigFile&) = delete;
    PrivateConfigFile& operator=(const PrivateConfigFile&) = delete;
    ~PrivateConfigFile() { remove(); }
    void arm(std::filesystem::path path) { m_path = std::move(path); }
    /// The run's own folder, removed with the file once nothing else is in
    /// it: a folder per run would otherwise pile up until the next start.
    void arm_folder(std::filesystem::path folder) { m_folder = std::move(folder); }
    void remove() {
        if (m_path) {
            std::error_code ignored;
            std::filesystem::remove(*m_path, ignored);
            m_path.reset();
        }
        if (m_folder) {
            // A folder something else was put in stays for the recovery.
            if (Result<void> gone = platform::remove_folder_if_empty(*m_folder); !gone.ok()) {
                platform::write_error_line("remove " + m_folder->string() + ": " + gone.error().to_string());
            }
            m_folder.reset();
        }
    }

private:
    std::optional<std::filesystem::path> m_path;
    std::optional<std::filesystem::path> m_folder;
};

/// `native-runs/<run id>` in the application folder, with its missing
/// parents, open. It will hold a copy of the sign-in token: the folders
/// made here are private, and a link in the place of either is refused.
Result<UniqueFd> open_run_dir(const std::filesystem::path& app_root, const std::filesystem::path& run_dir) {
    return platform::open_state_folder(app_root, run_dir, platform::FolderCreation::make);
}

/// The agent CLI's configuration for one run: compact, keys in ascending
/// order, no line feed.
std::string private_config_text(const std::string& token, const std::string& email) {
    json::Value config = json::Value::object();
    config["auth"]["token"] = token;
    config["auth"]["user"]["email"] = email;
    config["provider"] = "varnholtai";
    config["telemetry"]["enabled"] = false;
    return json::to_text(config, json::Style::compact);
}

/// The preparation of the launch: the context check, the run's folder, the
/// private configuration and the log; blocking file work, run on the pool.
struct Preparation {
    UniqueFd log;
    std::filesystem::path config_path;
    bool config_written = false;
};

Result<Preparation> prepare_run(const NativeLaunch& launch, PrivateConfigFile& config_guard) {
    if (!state::ownership_context_unchanged(launch.layout, launch.ownership)) return Error::message(k_context_changed);

    const std::filesystem::path run_dir = state::native_runs_dir(launch.ownership.app_root) / launch.run_id;
    auto run_folder = open_run_dir(launch.ownership.app_root, run_dir);
    if (!run_folder.ok()) return std::move(run_folder).error();
    config_guard.arm_folder(run_dir);

    Preparation prepared;
    prepared.config_path = state::native_run_config_file(run_dir);
    if (launch.harness == "varnholt") {
        const std::string token = state::read_user_config_credentials().token.value_or(std::string());
        if (util::sha256_hex(token) != launch.ownership.credential_fingerprint ||
            !state::ownership_context_unchanged(launch.layout, launch.ownership)) {
            return Error::message(k_credential_changed);
        }
        const std::string text = private_config_text(token, launch.ownership.actor.email);
        // Created new and readable by its owner only; it lives no longer
        // than the run, so it is not flushed.
        auto written =
            platform::write_new_file(prepared.config_path, text, 0600, platform::Durability::none, run_folder->get());
        // A file we created is ours to remove, even when writing it failed;
        // one that was there before is not.
        if (written.ok() || written.error().os_code() != EEXIST) config_guard.arm(prepared.config_path);
        if (!written.ok()) return std::move(written).error();
        prepared.config_written = true;
    }

    // Appending, so that whatever the run writes later lands after the
    // harness's own output.
    // The log's folder (`runs`) lies directly in the dataset's state root; a
    // link in its place is refused.
    const std::filesystem::path log_path(launch.log_path);
    auto log_folder = platform::open_state_folder(log_path.parent_path().parent_path(), log_path.parent_path(),
                                                  platform::FolderCreation::make);
    if (!log_folder.ok()) return std::move(log_folder).error();
    Result<UniqueFd> log =
        platform::open_regular_file(log_path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600, log_folder->get());
    if (!log) return std::move(log).error();
    prepared.log = std::move(log).value();
    return prepared;
}

/// Whether `path` is `root` or lies below it; both canonical.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Result<std::filesystem::path> canonical_folder(const std::filesystem::path& path) {
    std::error_code code;
    auto canonical = platform::canonical_path(path, code);
    if (code) return Error::os(code.value());
    return canonical;
}

/// The launcher's working folder, and the context check just before the
/// launcher starts.
Result<std::optional<std::filesystem::path>> check_workspace(const NativeLaunch& launch) {
    std::optional<std::filesystem::path> working_directory;
    if (launch.workspace) {
        auto workspace = canonical_folder(*launch.workspace);
        if (!workspace.ok()) return std::move(workspace).error();
        auto root = canonical_folder(launch.layout.root);
        if (!root.ok()) return std::move(root).error();
        if (lies_under(*workspace, *root)) {
            auto homes = canonical_folder(launch.ownership.workspace_root);
            if (!homes.ok()) return std::move(homes).error();
            if (!lies_under(*workspace, *homes)) return Error::message(k_account_data_not_work_folder);
        }
        working_directory = std::move(workspace).value();
    }
    if (!state::ownership_context_unchanged(launch.layout, launch.ownership)) return Error::message(k_context_changed);
    return working_directory;
}

/// Whether the watched run must stop now, in the order of the checks.
bool run_must_stop(const NativeLaunch& launch) {
    std::error_code code;
    const std::uintmax_t size = std::filesystem::file_size(launch.log_path, code);
    if (!code && size > k_log_limit) return true;
    if (state::native_drain_blocks_work(launch.drain)) return true;
    return !state::ownership_context_unchanged(launch.layout, launch.ownership);
}

/// Reads the supervisor's replies, one JSON line each, over a buffer kept
/// for the whole launch (a reply may arrive together with the next).
class SupervisorReplies {
public:
    explicit SupervisorReplies(asio::posix::stream_descriptor output) : m_output(std::move(output)) {}

    asio::awaitable<Result<json::Value>> next() {
        auto line = co_await read_line();
        if (!line.ok()) co_return std::move(line).error();
        if (!util::is_valid_utf8(*line)) co_return Error::message(k_invalid_utf8);
        auto value = json::read_document<json::Value>(*line);
        if (!value.ok()) co_return std::move(value).error();
        const auto success = value->find("success");
        if (!value->is_object() || success == value->end() || !success->is_boolean() || !success->get<bool>()) {
            co_return Error::message(k_supervision_failed);
        }
        co_return std::move(value).value();
    }

private:
    /// One line with its line feed, or what the output held before it
    /// ended; within the deadline and the line limit.
    asio::awaitable<Result<std::string>> read_line() {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer deadline(executor, k_reply_deadline);
        std::error_code read_error;
        std::error_code timer_error;
        auto read = asio::async_read_until(m_output, asio::dynamic_buffer(m_buffer, k_reply_line_limit), '\n',
                                           asio::redirect_error(asio::use_awaitable, read_error));
        auto timeout = deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_error));
        const auto first = co_await (std::move(read) || std::move(timeout));
        if (first.index() == 1) co_return Error::message(k_deadline_elapsed);
        if (!read_error) {
            const std::size_t length = std::get<0>(first);
            std::string line = m_buffer.substr(0, length);
            m_buffer.erase(0, length);
            co_return line;
        }
        if (read_error == asio::error::eof) {
            if (m_buffer.empty()) co_return Error::message(k_invalid_reply);
            co_return std::exchange(m_buffer, std::string());
        }
        // The line limit was reached without a line feed.
        if (read_error == asio::error::not_found) co_return Error::message(k_invalid_reply);
        co_return platform::error_from_code(read_error);
    }

    asio::posix::stream_descriptor m_output;
    std::string m_buffer;
};

bool has_true(const json::Value& reply, const char* key) {
    const auto member = reply.find(key);
    return member != reply.end() && member->is_boolean() && member->get<bool>();
}

bool attached_is(const json::Value& reply, pid_t pid) {
    const auto member = reply.find("attached");
    if (member == reply.end() || !member->is_number_integer()) return false;
    if (member->is_number_unsigned()) return member->get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
    const std::int64_t number = member->get<std::int64_t>();
    return number >= 0 && number == static_cast<std::int64_t>(pid);
}

asio::awaitable<Result<void>> write_line(asio::posix::stream_descriptor& stream, std::string_view line) {
    std::error_code code;
    co_await asio::async_write(stream, asio::buffer(line.data(), line.size()),
                               asio::redirect_error(asio::use_awaitable, code));
    if (code) co_return platform::error_from_code(code);
    co_return Result<void>();
}

/// What the harness's run came to before the job was emptied.
struct WatchedEnd {
    ChildExit exit;
    bool stopped = false;
};

/// Watches the run until the launcher ends, stopping it when a
/// check says so.
asio::awaitable<Result<WatchedEnd>> watch_run(const NativeLaunch& launch, ChildProcess& launcher) {
    for (;;) {
        auto ended = launcher.try_wait();
        if (!ended.ok()) co_return std::move(ended).error();
        if (*ended) co_return WatchedEnd{**ended, false};

        auto check = [&launch]() { return run_must_stop(launch); };
        const bool must_stop = co_await platform::run_blocking(launch.blocking, std::move(check));
        if (must_stop) break;

        auto waited = co_await launcher.wait_for(k_watch_period);
        if (!waited.ok()) co_return std::move(waited).error();
        if (*waited) co_return WatchedEnd{**waited, false};
    }

    launcher.kill();
    auto waited = co_await launcher.wait_for(k_kill_grace);
    if (!waited.ok()) co_return std::move(waited).error();
    ChildExit exit;
    if (*waited) {
        exit = **waited;
    } else {
        launcher.kill();
        auto last = co_await launcher.wait();
        if (!last.ok()) co_return std::move(last).error();
        exit = *last;
    }
    // A launcher ended by force counts as having failed with 1.
    if (exit.signal == SIGKILL) exit.code = 1;
    co_return WatchedEnd{exit, true};
}

/// Termination: the supervisor empties the job, confirms it and ends; then
/// the intent goes.
asio::awaitable<Result<void>> settle_job(const NativeLaunch& launch, ChildProcess& supervisor,
                                         std::optional<asio::posix::stream_descriptor>& control,
                                         SupervisorReplies& replies, NativeWorkIntent& intent) {
    if (!control) co_return Error::message(k_missing_control_pipe);
    auto requested = co_await write_line(*control, k_terminate_line);
    if (!requested.ok()) co_return requested;
    auto reply = co_await replies.next();
    if (!reply.ok()) co_return std::move(reply).error();
    if (!has_true(*reply, "drained")) co_return Error::message(k_cleanup_not_confirmed);
    auto ended = co_await supervisor.wait_for(k_supervisor_exit_deadline);
    if (!ended.ok()) co_return std::move(ended).error();
    if (!*ended) co_return Error::message(k_deadline_elapsed);

    auto drained = [&intent]() { return native_work_intents::mark_work_intent_drained(intent); };
    co_return co_await platform::run_blocking(launch.blocking, std::move(drained));
}

/// What starting the job's two processes needs: the daemon's program, the
/// job's pipe (bound here, handed to the supervisor, so that the launcher
/// need not wait for the supervisor: its connection waits in the pipe's
/// backlog until the supervisor accepts it, and is refused if the
/// supervisor never does) and the children's environment.
struct StartMaterial {
    std::filesystem::path daemon_exe;
    std::string pipe_name;
    UniqueFd job_pipe;
    std::vector<std::string> environment;
};

Result<StartMaterial> start_material(const NativeLaunch& launch, const std::string& job_name) {
    StartMaterial material;
    auto pipe_name = owned_jobs::owned_pipe_name(job_name);
    if (!pipe_name.ok()) return std::move(pipe_name).error();
    material.pipe_name = std::move(pipe_name).value();
    auto daemon_exe = install::locate_daemon_exe(launch.layout);
    if (!daemon_exe.ok()) return std::move(daemon_exe).error();
    material.daemon_exe = std::move(daemon_exe).value();
    auto job_pipe = platform::listen_abstract(material.pipe_name, 1);
    if (!job_pipe.ok()) return std::move(job_pipe).error();
    material.job_pipe = std::move(job_pipe).value();
    material.environment = state::child_environment();
    return material;
}

/// What one launch holds while it runs. The members are declared in the
/// reverse order of their clean-up on failure: the log is closed first,
/// then the private configuration removed, the intent dropped and the
/// launcher ended; the supervisor is never ended by us, it empties the job
/// once its standard input closes.
struct LaunchHold {
    std::optional<ChildProcess> supervisor;
    std::optional<asio::posix::stream_descriptor> supervisor_input;
    std::optional<asio::posix::stream_descriptor> supervisor_output;
    std::optional<ChildProcess> launcher;
    std::optional<NativeWorkIntent> intent;
    PrivateConfigFile config_guard;
    UniqueFd log;
    StartMaterial programs;

    std::string job_name() const { return intent->record.job_name.value_or(std::string()); }
};

/// The caller's admission, the preparation, the work intent and what the
/// two processes need, in one trip to the pool: the private
/// configuration's path, or nothing when the caller did not admit the run.
asio::awaitable<Result<std::optional<std::filesystem::path>>> prepare_launch(const NativeLaunch& launch,
                                                                             LaunchHold& hold) {
    using Prepared = std::optional<std::filesystem::path>;
    auto prepare = [&launch, &hold]() -> Result<Prepared> {
        if (launch.admit && !launch.admit()) return Prepared();
        auto prepared = prepare_run(launch, hold.config_guard);
        if (!prepared.ok()) return std::move(prepared).error();
        hold.log = std::move(prepared->log);
        auto begun = native_work_intents::begin_work_intent(launch.layout, launch.run_id, launch.instance_id,
                                                            launch.drain);
        if (!begun.ok()) return std::move(begun).error();
        hold.intent.emplace(std::move(begun).value());
        auto material = start_material(launch, hold.job_name());
        if (!material.ok()) return std::move(material).error();
        hold.programs = std::move(material).value();
        return Prepared(prepared->config_path);
    };
    co_return co_await platform::run_blocking(launch.blocking, std::move(prepare));
}

/// Starts the supervisor and the launcher and takes the supervisor's
/// pipes. Both processes start at once, each on its own pool thread:
/// starting a program blocks its caller until the program runs, and each
/// start costs as much as loading the program, so the two starts overlap
/// rather than add up. Every descriptor of ours is close-on-exec, so
/// neither child inherits the other's pipes.
asio::awaitable<Result<void>> start_processes(const NativeLaunch& launch, LaunchHold& hold,
                                              const std::filesystem::path& config_path) {
    const auto executor = co_await asio::this_coro::executor;
    const std::string job_name = hold.job_name();
    const StartMaterial& programs = hold.programs;

    auto start_supervisor = [&]() -> Result<void> {
        platform::ChildCommand supervisor_command;
        supervisor_command.program = programs.daemon_exe;
        supervisor_command.arguments = {"--ownership-job", job_name, hold.intent->receipt_path().string()};
        supervisor_command.environment = programs.environment;
        platform::set_environment_variable(supervisor_command.environment,
                                           owned_jobs::k_job_pipe_descriptor_variable, "3");
        supervisor_command.passed_descriptors = {programs.job_pipe.get()};
        supervisor_command.standard_input = platform::ChildStream::pipe();
        supervisor_command.standard_output = platform::ChildStream::pipe();
        supervisor_command.standard_error = platform::ChildStream::null_device();
        supervisor_command.on_drop = platform::ChildDrop::reap;
        auto started_supervisor = ChildProcess::start(executor, supervisor_command);
        if (!started_supervisor.ok()) return std::move(started_supervisor).error();
        hold.supervisor.emplace(std::move(started_supervisor).value());
        return {};
    };
    auto start_launcher = [&]() -> Result<void> {
        platform::ChildCommand launcher_command;
        launcher_command.program = programs.daemon_exe;
        launcher_command.arguments.reserve(launch.command.size() + 1);
        launcher_command.arguments.emplace_back("--ownership-launch");
        launcher_command.arguments.insert(launcher_command.arguments.end(), launch.command.begin(),
                                          launch.command.end());
        launcher_command.environment = programs.environment;
        platform::set_environment_variable(launcher_command.environment, owned_jobs::k_job_pipe_variable,
                                           programs.pipe_name);
        platform::set_environment_variable(launcher_command.environment, "PATH", install::extended_search_path());
        if (launch.harness == "varnholt") {
            platform::set_environment_variable(launcher_command.environment, "VARNHOLT_USER_CONFIG_PATH",
                                               config_path.string());
        }
        // The workspace and context checks come just before the launcher
        // starts, as ever; they no longer wait for the supervisor's start.
        auto working_directory = check_workspace(launch);
        if (!working_directory.ok()) return std::move(working_directory).error();
        launcher_command.working_directory = std::move(working_directory).value();
        launcher_command.standard_input = platform::ChildStream::pipe();
        launcher_command.standard_output = platform::ChildStream::descriptor(hold.log.get());
        launcher_command.standard_error = platform::ChildStream::descriptor(hold.log.get());
        launcher_command.on_drop = platform::ChildDrop::kill;
        auto started_launcher = ChildProcess::start(executor, launcher_command);
        if (!started_launcher.ok()) return std::move(started_launcher).error();
        hold.launcher.emplace(std::move(started_launcher).value());
        return {};
    };
    auto [supervisor_started, launcher_started] =
        co_await (platform::run_blocking(launch.blocking, std::move(start_supervisor)) &&
                  platform::run_blocking(launch.blocking, std::move(start_launcher)));
    // The supervisor's copy is the pipe from now on: once it ends, nobody
    // can be admitted.
    hold.programs.job_pipe.reset();
    if (hold.supervisor) {
        hold.supervisor_input = hold.supervisor->take_stdin();
        hold.supervisor_output = hold.supervisor->take_stdout();
        if (!hold.supervisor_output) co_return Error::message(k_missing_response_pipe);
    }
    // A launcher that started without its supervisor is ended by force
    // with its handle; a supervisor without its launcher empties the job
    // once its standard input closes.
    if (!supervisor_started.ok()) co_return std::move(supervisor_started).error();
    if (!launcher_started.ok()) co_return std::move(launcher_started).error();
    hold.log.reset();
    co_return Result<void>();
}

/// Admits the launcher's worker into the job: the supervisor's readiness,
/// the launcher's proof that it is attached, then the intent's rewrite
/// naming the worker and the "start" line. From the attachment on, a
/// failure leaves the intent for a recovery.
asio::awaitable<Result<void>> admit_worker(const NativeLaunch& launch, LaunchHold& hold, SupervisorReplies& replies) {
    const pid_t launcher_pid = hold.launcher->pid();
    if (launcher_pid <= 0) co_return Error::message(k_identity_unavailable);

    // A launcher started before the supervisor is ended by force with its
    // handle when the supervisor did not start; it never got "start".
    // Meanwhile the slow half of the intent's rewrite for the attached
    // worker is done on the pool.
    NativeWorkIntent& intent = *hold.intent;
    auto stage = [&intent, launcher_pid]() {
        return native_work_intents::stage_work_intent_rewrite(intent, static_cast<std::uint32_t>(launcher_pid));
    };
    auto staging = platform::run_blocking(launch.blocking, std::move(stage));
    auto first_reply = replies.next();
    auto [staged, ready] = co_await (std::move(staging) && std::move(first_reply));
    if (!ready.ok()) co_return std::move(ready).error();
    if (!has_true(*ready, "ready")) co_return Error::message(k_supervisor_not_started);

    // The launcher proves itself and is attached to the job.
    auto attached = co_await replies.next();
    if (!attached.ok()) co_return std::move(attached).error();
    if (!attached_is(*attached, launcher_pid)) co_return Error::message(k_launch_mismatch);

    intent.retain = true;
    intent.record.group = static_cast<std::uint32_t>(launcher_pid);
    // The rewrite and the release, in one trip to the pool: the launcher
    // starts the harness inside the job once it reads "start", and the
    // record names the admitted worker before that. (A structured binding
    // is named through an init-capture: clang 14, which builds the fuzz
    // targets, cannot capture one.)
    auto go_ahead = hold.launcher->take_stdin();
    if (!go_ahead) co_return Error::os(EBADF);
    auto release = [&intent, &staged_rewrite = staged, go_ahead = go_ahead->native_handle()]() -> Result<void> {
        Result<void> rewritten =
            staged_rewrite.ok()
                ? native_work_intents::commit_work_intent_rewrite(intent, *staged_rewrite)
                : native_work_intents::write_work_intent(intent, native_work_intents::IntentWrite::rewrite);
        if (!rewritten.ok()) return rewritten;
        // The pipe is new and holds nothing else: the line fits at once.
        if (!platform::write_all(go_ahead, k_start_line)) return Error::os(errno);
        return {};
    };
    auto released = co_await platform::run_blocking(launch.blocking, std::move(release));
    if (!released.ok()) co_return std::move(released).error();
    co_return Result<void>();
}

/// Waits until the job is settled. When the supervisor could not confirm
/// the drain (it died, and its worker's lifeline has ended the job then, or
/// could not write its receipt: a full disk), what is left of the job is
/// ended from here, and the run settles once nothing of it is left; only a
/// job that cannot be ended keeps its intent, closes work admission and
/// fails the run.
asio::awaitable<Result<void>> settle_launch(const NativeLaunch& launch, LaunchHold& hold,
                                            SupervisorReplies& replies) {
    auto settled = co_await settle_job(launch, *hold.supervisor, hold.supervisor_input, replies, *hold.intent);
    if (settled.ok()) co_return Result<void>();
    hold.supervisor_input.reset();
    NativeWorkIntent& intent = *hold.intent;
    auto rescue = [&intent]() { return native_work_intents::settle_abandoned_work_intent(intent); };
    auto rescued = co_await platform::run_blocking(launch.blocking, std::move(rescue));
    if (!rescued.ok()) {
        state::mark_native_cleanup_unconfirmed(launch.drain);
        co_return std::move(settled).error();
    }
    state::log_daemon_message(launch.layout, "run " + launch.run_id + " job supervision failed: " +
                                                 settled.error().to_string() + "; the daemon ended the job itself");
    co_return Result<void>();
}

/// The status of a run that ended: interrupted when it was stopped or its
/// ownership context changed meanwhile, else completed or failed by its
/// exit code.
asio::awaitable<std::string> ended_run_status(const NativeLaunch& launch, const WatchedEnd& watched) {
    if (watched.stopped) co_return "interrupted";
    auto recheck = [&launch]() { return state::ownership_context_unchanged(launch.layout, launch.ownership); };
    const bool unchanged = co_await platform::run_blocking(launch.blocking, std::move(recheck));
    if (!unchanged) co_return "interrupted";
    co_return watched.exit.code == 0 ? "completed" : "failed";
}

asio::awaitable<Result<NativeRunOutcome>> run_launch(const NativeLaunch& launch) {
    LaunchHold hold;
    auto prepared = co_await prepare_launch(launch, hold);
    if (!prepared.ok()) co_return std::move(prepared).error();
    if (!prepared->has_value()) {
        NativeRunOutcome refused;
        refused.began = false;
        co_return refused;
    }
    const std::filesystem::path config_path = **prepared;

    auto started = co_await start_processes(launch, hold, config_path);
    if (!started.ok()) co_return std::move(started).error();
    SupervisorReplies replies(std::move(*hold.supervisor_output));

    auto admitted = co_await admit_worker(launch, hold, replies);
    if (!admitted.ok()) co_return std::move(admitted).error();

    auto watched = co_await watch_run(launch, *hold.launcher);
    if (!watched.ok()) co_return std::move(watched).error();

    auto settled = co_await settle_launch(launch, hold, replies);
    if (!settled.ok()) co_return std::move(settled).error();

    // Settled: the private configuration goes, and the status is decided.
    hold.config_guard.remove();
    NativeRunOutcome outcome;
    outcome.exit_code = watched->exit.code;
    outcome.status = co_await ended_run_status(launch, *watched);
    co_return outcome;
}

}  // namespace

asio::awaitable<Result<NativeRunOutcome>> launch_native_run(const NativeLaunch& launch) {
    try {
        co_return co_await run_launch(launch);
    } catch (const std::exception& error) {
        // Whatever was started has been dropped by now, and an intent that
        // had to stay has left the drain state cleanup-unconfirmed.
        co_return Error::message(error.what());
    }
}

}  // namespace zorla::daemon::runs
