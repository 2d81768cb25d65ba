// The job supervisor: owns one job, admits one worker into it through the
// worker proof, answers status questions, and empties the job on request,
// at the end of its standard input, on SIGTERM, SIGINT or SIGHUP, and on
// every failure it sees. Against its own sudden death the admitted worker
// holds a lifeline (see the launcher).

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "owned_jobs/owned_job.hpp"
#include "owned_jobs/owned_modes.hpp"
#include "platform/job_container.hpp"
#include "platform/job_socket.hpp"
#include "platform/signal_mask.hpp"
#include "util/utf8.hpp"

namespace zorla::owned_jobs {

namespace {

constexpr auto k_admission_limit = std::chrono::seconds(30);
constexpr std::size_t k_control_line_limit = 4096;
constexpr std::size_t k_proof_size = 16;
constexpr int k_watchdog_status = 125;

/// What the supervisor's threads share. It lives until the process ends
/// (the threads are detached and the process ends with _exit), so it is
/// never destroyed.
struct OwnedJobState {
    /// Orders admission against termination: the worker is admitted only
    /// while `closing` is false, and `closing` is set before the job is
    /// emptied, both under this lock.
    std::mutex lock;
    platform::JobContainer job;  // admitted and emptied under `lock`
    bool closing = false;        // guarded by `lock`
    /// The admitted worker's connection. It stays open until the process
    /// ends: the worker empties its own group when it sees it close.
    platform::UniqueFd worker;  // guarded by `lock`

    std::atomic<bool> worker_admitted{false};
    /// Set once the job exists and `ready` is out: the worker's connection
    /// may be waiting before that (the daemon binds the pipe and starts the
    /// worker early), but it is admitted, and `attached` written, only
    /// after.
    std::atomic<bool> ready_written{false};

    /// Held by whichever thread ends the process after emptying the job,
    /// from the drain to the end, so two endings never overlap.
    std::mutex finishing;

    std::string job_name;
    std::filesystem::path receipt;
};

OwnedJobState& shared_state() {
    static OwnedJobState* state = new OwnedJobState;
    return *state;
}

/// Empties the job and shuts admission for good.
Result<void> drain_job(OwnedJobState& state) {
    const std::lock_guard guard(state.lock);
    state.closing = true;
    Result<void> drained = platform::ensure_job_drained(state.job);
    if (drained) state.job.remove();
    return drained;
}

/// Says on standard error what a failure the supervisor can no longer act
/// on was; nothing for a success.
void report_failure(std::string_view what, const Result<void>& result) {
    if (!result) write_error_line(std::string(what) + result.error().to_string());
}

/// Empties the job on the way out after another failure: a job that will
/// not empty is said, and the process ends all the same.
void drain_after_failure(OwnedJobState& state) { report_failure("Owned job drain failed: ", drain_job(state)); }

[[noreturn]] void end_process(int status) { std::_Exit(status); }

// ---- worker proof -------------------------------------------------------------------

Result<pid_t> identify_worker(int connection) {
    Result<platform::PeerCredentials> peer = platform::peer_credentials(connection);
    // A process of another user may not join our job, whatever it proves.
    if (!peer || peer->pid <= 1 || peer->uid != ::geteuid()) {
        return Error::message("Cannot identify the waiting worker");
    }
    return peer->pid;
}

Result<void> make_proof(unsigned char (&proof)[k_proof_size]) {
    std::size_t filled = 0;
    while (filled < k_proof_size) {
        const ssize_t n = ::getrandom(proof + filled, k_proof_size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::message("The worker proof could not be generated");
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

Result<pid_t> prove_and_admit(OwnedJobState& state, platform::UniqueFd& listener) {
    Result<platform::UniqueFd> accepted = platform::accept_client(listener.get());
    if (!accepted) return std::move(accepted).error();
    // One client decides: nobody else can connect from here on.
    listener.reset();
    platform::UniqueFd connection = std::move(*accepted);

    Result<pid_t> pid = identify_worker(connection.get());
    if (!pid) return pid;

    unsigned char proof[k_proof_size];
    if (Result<void> made = make_proof(proof); !made) return std::move(made).error();
    if (!platform::send_all(connection.get(), std::string_view(reinterpret_cast<const char*>(proof), k_proof_size))) {
        return Error::message("Worker proof could not be sent");
    }

    unsigned char echo[k_proof_size];
    if (!platform::receive_exact(connection.get(), echo, k_proof_size)) {
        return Error::message("Worker proof disconnected");
    }
    if (std::memcmp(proof, echo, k_proof_size) != 0) return Error::message("Worker proof did not match");

    // The job exists once `ready` is out (and `attached` must follow it).
    state.ready_written.wait(false);
    const std::lock_guard guard(state.lock);
    if (state.closing) return Error::message("Job is already closing");
    if (Result<void> admitted = state.job.admit(*pid); !admitted) return std::move(admitted).error();
    state.worker = std::move(connection);
    state.worker_admitted = true;
    return pid;
}

void serve_worker_proof(OwnedJobState& state, platform::UniqueFd listener) {
    Result<void> outcome;
    Result<pid_t> admitted = prove_and_admit(state, listener);
    if (admitted) {
        json::Value line = json::Value::object();
        line["attached"] = static_cast<std::int64_t>(*admitted);
        line["success"] = true;
        outcome = print_json_line(line);
    } else {
        outcome = std::move(admitted).error();
    }
    if (outcome) return;
    write_error_line("Worker job binding failed: " + outcome.error().to_string());
    state.finishing.lock();
    drain_after_failure(state);
    end_process(1);
}

// ---- the other threads --------------------------------------------------------------

void watch_admission(OwnedJobState& state) {
    std::this_thread::sleep_for(k_admission_limit);
    if (state.worker_admitted) return;
    state.finishing.lock();
    {
        const std::lock_guard guard(state.lock);
        if (!state.worker_admitted) {
            state.closing = true;
            state.job.remove();
            end_process(k_watchdog_status);
        }
    }
    state.finishing.unlock();
}

/// Answers each status question with "active" or "empty" and a line feed.
void serve_status(OwnedJobState& state, platform::UniqueFd listener) {
    for (;;) {
        Result<platform::UniqueFd> client = platform::accept_client(listener.get());
        if (!client) {
            if (client.error().os_code() == EMFILE || client.error().os_code() == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        const std::string_view answer = state.job.has_live_members() ? "active\n" : "empty\n";
        report_failure("Owned job status reply failed: ", platform::send_all(client->get(), answer));
    }
}

/// Ends the job on a termination signal: the process would otherwise die
/// and leave the job's processes running.
void await_signals(OwnedJobState& state, sigset_t signals) {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    state.finishing.lock();
    const Result<void> drained = drain_job(state);
    report_failure("Owned job drain failed: ", drained);
    if (drained) report_failure("Owned drain receipt write failed: ", write_drain_receipt(state.receipt, state.job_name));
    end_process(128 + signal);
}

/// Starts one of the supervisor's threads; when that fails, the job (which
/// a thread started before may have filled) is emptied and the process ends.
template <class Body>
void start_thread(OwnedJobState& state, Body body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::exception& error) {
        write_error_line(std::string("owned runtime: ") + error.what());
        state.finishing.lock();
        drain_after_failure(state);
        end_process(1);
    }
}

// ---- control line -------------------------------------------------------------------

/// Reads the control line: nothing at the end of input, else the bytes up
/// to and including the first line feed, never more than 4097 bytes.
Result<std::optional<std::string>> read_control_line() {
    std::string line;
    char buffer[k_control_line_limit + 1];
    while (line.size() <= k_control_line_limit && line.find('\n') == std::string::npos) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, k_control_line_limit + 1 - line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        if (n == 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    if (line.empty()) return std::optional<std::string>();
    const std::size_t feed = line.find('\n');
    if (feed != std::string::npos) line.resize(feed + 1);
    return std::optional<std::string>(std::move(line));
}

Result<void> check_control_request(const std::string& line) {
    if (line.size() > k_control_line_limit || line.back() != '\n') {
        return Error::message("Invalid job control request");
    }
    Result<json::Value> request = json::read_document<json::Value>(line);
    if (!request) return std::move(request).error();
    if (!request->is_object()) return Error::message("Unsupported job control request");
    const auto action = request->find("action");
    if (action == request->end() || !action->is_string() || action->get_ref<const std::string&>() != "terminate") {
        return Error::message("Unsupported job control request");
    }
    return {};
}

/// Ends the main flow with `failure` after emptying the job.
Error fail_after_drain(OwnedJobState& state, Error failure) {
    state.finishing.lock();  // held until the process ends
    drain_after_failure(state);
    return failure;
}

/// The job's kernel objects: the status name that stands for the job, the
/// pipe on which its worker proves itself, and the container of its
/// processes.
/// The job's two channels: its status name and its pipe.
struct JobChannels {
    platform::UniqueFd status;
    platform::UniqueFd pipe;
    std::string pipe_name;
};

/// The job pipe the daemon bound and handed down, when it did (an empty
/// descriptor when it did not). The variable is gone from our environment
/// afterwards.
Result<platform::UniqueFd> inherited_job_pipe(const std::string& pipe_name) {
    const std::string variable(k_job_pipe_descriptor_variable);
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) return platform::UniqueFd();
    const std::string text = value;
    ::unsetenv(variable.c_str());
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || fd < 3) {
        return Error::message("Invalid job pipe descriptor");
    }
    Result<platform::UniqueFd> adopted = platform::adopt_abstract_listener(fd, pipe_name);
    if (!adopted) return std::move(adopted).error().context("Invalid job pipe descriptor");
    return adopted;
}

/// Removes job cgroups that supervisors killed outright left behind.
void sweep_stale_job_cgroups(const std::filesystem::path& parent) {
    platform::remove_stale_job_cgroups(parent, "VarnholtZorla-", [](const std::string& name) {
        // Bound while its supervisor lives.
        return platform::connect_abstract(owned_status_name(name)).ok();
    });
}

Result<JobChannels> open_job_channels(const std::string& job_name) {
    Result<std::string> pipe_name = owned_pipe_name(job_name);
    if (!pipe_name) return std::move(pipe_name).error();

    // The status name is taken first: whoever holds it owns the job, and it
    // goes away with its supervisor. A supervisor never adopts a job.
    Result<platform::UniqueFd> status = platform::listen_abstract(owned_status_name(*pipe_name), 16);
    if (!status) {
        if (status.error().os_code() == EADDRINUSE) return Error::message("Owned job name already exists");
        return std::move(status).error();
    }
    Result<platform::UniqueFd> pipe = inherited_job_pipe(*pipe_name);
    if (!pipe) return std::move(pipe).error();
    if (pipe->get() < 0) pipe = platform::listen_abstract(*pipe_name, 1);
    if (!pipe) {
        if (pipe.error().os_code() == EADDRINUSE) return Error::message("Owned job name already exists");
        return std::move(pipe).error();
    }
    return JobChannels{std::move(*status), std::move(*pipe), std::move(*pipe_name)};
}

Result<platform::JobContainer> create_job_container(const std::string& pipe_name) {
    Result<platform::JobContainer> container = platform::JobContainer::create(pipe_name);
    if (!container && container.error().os_code() == EEXIST) {
        return Error::message("Owned job name already exists");
    }
    return container;
}

Result<void> serve_job_control(const std::string& job_name, const std::filesystem::path& receipt) {
    Result<JobChannels> channels = open_job_channels(job_name);
    if (!channels) return std::move(channels).error();

    OwnedJobState& state = shared_state();
    state.job_name = job_name;
    state.receipt = receipt;

    // A vanished reader of our output must give us an error to act on, not
    // kill us with the job still full. The termination signals are blocked
    // before any thread starts, so every thread inherits the mask.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = platform::block_signals_in_this_thread({SIGTERM, SIGINT, SIGHUP});

    // The worker may already be waiting on the pipe: the proof thread goes
    // first and runs the exchange while the job is made; it admits the
    // worker only once `ready` is out, and `ready` comes once the job
    // exists. The other threads may start after that: until then a
    // termination signal stays pending (it is blocked) and a status
    // question waits in the backlog.
    start_thread(state, [&state, listener = std::make_shared<platform::UniqueFd>(std::move(channels->pipe))] {
        serve_worker_proof(state, std::move(*listener));
    });
    Result<platform::JobContainer> container = create_job_container(channels->pipe_name);
    if (!container) return std::move(container).error();
    // Where job cgroups are made, when this job is one.
    const std::filesystem::path cgroups = container->cgroup().parent_path();
    bool closing = false;
    {
        const std::lock_guard guard(state.lock);
        closing = state.closing;
        if (!closing) state.job = std::move(*container);
    }
    if (closing) {
        // A failed proof is ending the process (it holds `finishing` until
        // then); the job made meanwhile must not outlive it.
        container->remove();
        state.finishing.lock();
        end_process(1);
    }
    json::Value ready = json::Value::object();
    ready["ready"] = true;
    ready["success"] = true;
    if (Result<void> written = print_json_line(ready); !written) {
        return fail_after_drain(state, std::move(written).error());
    }
    state.ready_written = true;
    state.ready_written.notify_all();
    start_thread(state, [&state, signals] { await_signals(state, signals); });
    start_thread(state, [&state] { watch_admission(state); });
    start_thread(state, [&state, listener = std::make_shared<platform::UniqueFd>(std::move(channels->status))] {
        serve_status(state, std::move(*listener));
    });

    // Housekeeping, once the daemon may go on.
    if (!cgroups.empty()) sweep_stale_job_cgroups(cgroups);

    Result<std::optional<std::string>> line = read_control_line();
    if (!line) return fail_after_drain(state, std::move(line).error());
    const bool requested = line->has_value();
    if (requested) {
        if (Result<void> checked = check_control_request(**line); !checked) {
            return fail_after_drain(state, std::move(checked).error());
        }
    }

    state.finishing.lock();  // held until the process ends
    if (Result<void> drained = drain_job(state); !drained) return drained;
    if (Result<void> written = write_drain_receipt(receipt, job_name); !written) return written;
    if (requested) {
        json::Value drained = json::Value::object();
        drained["drained"] = true;
        drained["success"] = true;
        if (Result<void> written = print_json_line(drained); !written) return written;
    }
    end_process(0);
}

}  // namespace

Result<void> run_job_supervisor_mode(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4) return Error::message("Expected job name and drain receipt");
    if (!util::is_valid_utf8(arguments[2])) return Error::message("Invalid job name");
    return serve_job_control(arguments[2], arguments[3]);
}

}  // namespace zorla::owned_jobs
