#pragma once

// Helpers of the owned-job tests: the daemon program run in its ownership
// modes as a long-lived child whose standard streams the test drives, fresh
// job names, and polling with a deadline.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "support/process.hpp"

extern char** environ;

namespace zorla::owned_testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string daemon_program() { return zorla::testing::program_path("varnholt-zorla-daemon"); }
inline std::string fake_harness() { return std::string(ZORLA_SOURCE_DIR) + "/tests/fixtures/fake-harness"; }

/// A job name no other test uses.
inline std::string fresh_job_name() {
    static std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    static const char digits[] = "0123456789abcdef";
    std::string name = "Global\\VarnholtZorla-";
    for (int i = 0; i < 64; ++i) name.push_back(digits[random() % 16]);
    return name;
}

inline std::string digits_of(const std::string& job_name) { return job_name.substr(21); }
inline std::string pipe_of(const std::string& job_name) { return "VarnholtZorla-" + digits_of(job_name); }

/// Polls `condition` until it holds or `limit` passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Whether the process exists and is not a zombie, read from /proc alone.
inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

/// Reads a pid that a process wrote into a file, once it is there.
inline pid_t wait_for_pid_file(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
    });
    return pid;
}

/// A child started with pipes on standard input and output; standard error
/// goes to a file. It is killed and reaped at the end if still running.
class Child {
public:
    struct Options {
        std::map<std::string, std::optional<std::string>> environment;  // nullopt removes
        std::optional<fs::path> cwd;
        std::optional<fs::path> output_file;  // standard output to a file instead of a pipe
        std::optional<int> descriptor_3;      // a copy of this descriptor as the child's 3
    };

    Child(const std::vector<std::string>& argv, const fs::path& error_file, const Options& options)
        : m_error_file(error_file) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const int err = ::open(error_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        int file_out = -1;
        if (options.output_file) {
            file_out = ::open(options.output_file->c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        }
        // The test runner may ignore or block signals; the child gets the
        // defaults, as the daemon gives its children.
        platform::SpawnSetup setup;
        if (setup.init() != 0) throw std::runtime_error("spawn setup");
        posix_spawn_file_actions_t& actions = setup.actions;
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, file_out >= 0 ? file_out : out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        if (options.descriptor_3) posix_spawn_file_actions_adddup2(&actions, *options.descriptor_3, 3);
        if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto& [name, value] : options.environment) {
            if (value) merged[name] = *value;
            else merged.erase(name);
        }
        std::vector<std::string> env_texts;
        for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
        std::vector<char*> env_pointers = platform::c_strings(env_texts);
        std::vector<std::string> args = argv;
        std::vector<char*> arg_pointers = platform::c_strings(args);
        const int rc = ::posix_spawn(&m_pid, args[0].c_str(), &actions, &setup.attributes, arg_pointers.data(),
                                     env_pointers.data());
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        if (file_out >= 0) ::close(file_out);
        if (rc != 0) throw std::runtime_error("spawn failed");
        m_in = in[1];
        m_out = out[0];
        ::signal(SIGPIPE, SIG_IGN);
    }

    ~Child() {
        close_input();
        if (m_out >= 0) ::close(m_out);
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_in, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void close_input() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }

    /// The next line of standard output with its line feed, or what was
    /// left when the output ended or `limit` passed.
    std::string read_line(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto feed = m_buffer.find('\n');
            if (feed != std::string::npos) {
                std::string line = m_buffer.substr(0, feed + 1);
                m_buffer.erase(0, feed + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_out < 0) break;
            pollfd fd{m_out, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(m_out);
                m_out = -1;
                break;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        std::string rest = std::move(m_buffer);
        m_buffer.clear();
        return rest;
    }

    /// The rest of standard output up to its end.
    std::string read_rest(std::chrono::milliseconds limit = 10s) {
        std::string all;
        for (;;) {
            std::string line = read_line(limit);
            if (line.empty()) return all;
            all += line;
            if (line.back() != '\n') return all;
        }
    }

    /// The exit status (128 + signal when killed), or -1 when it did not end
    /// within `limit`.
    int wait(std::chrono::milliseconds limit = 10s) {
        if (m_status) return *m_status;
        eventually(
            [&] {
                int status = 0;
                const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
                if (done != m_pid) return false;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return m_status ? *m_status : -1;
    }

    std::string error_text() const { return read_all(m_error_file); }

private:
    pid_t m_pid = 0;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    fs::path m_error_file;
    std::optional<int> m_status;
};

/// The job supervisor for `job_name`, its receipt in `folder`.
inline std::unique_ptr<Child> start_supervisor(const std::string& job_name, const fs::path& receipt,
                                               const fs::path& error_file) {
    return std::make_unique<Child>(std::vector<std::string>{daemon_program(), "--ownership-job", job_name,
                                                            receipt.string()},
                                   error_file, Child::Options{});
}

inline constexpr const char* k_ready = "{\"ready\":true,\"success\":true}\n";
inline constexpr const char* k_drained = "{\"drained\":true,\"success\":true}\n";

inline std::string attached_line(pid_t pid) {
    return "{\"attached\":" + std::to_string(pid) + ",\"success\":true}\n";
}

inline std::string receipt_bytes(const std::string& job_name) {
    std::string escaped;
    for (const char c : job_name) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"drained\":true,\"jobName\":\"" + escaped + "\",\"version\":1}";
}

}  // namespace zorla::owned_testing
