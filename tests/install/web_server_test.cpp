/*
 * Exercises starting, health-probing and killing the local web bridge, a Node.js process running a
 * server script. The WebServerTest fixture builds a private folder tree and points PATH and HOME
 * into it. It clears or sets environment variables through ScopedEnv guards and installs a shell
 * script that stands in for Node.js and records how it was launched. Tests start the bridge
 * through start(), which keeps each pid so the destructor can kill any group still alive, then
 * read back the recorded launch, the written web server record and the log. The health tests need
 * no fixture: they use an answer table and a one-shot loopback HTTP peer.
 */
#include "install/web_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/siblings.hpp"
#include "platform/process.hpp"
#include "state/records.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/loopback_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace zorla::install {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

/// Stands in for Node.js: records its $0, arguments, working folder and
/// environment under $FAKE_NODE_OUT, writes one line to each output stream
/// and then, as FAKE_NODE_MODE says, exits at once or waits on a child
/// (so the bridge has a tree of two processes).
constexpr const char* k_fake_node = R"(#!/bin/sh
out="$FAKE_NODE_OUT"
printf '%s\n' "$0" "$@" > "$out.args"
pwd > "$out.pwd"
env > "$out.env"
echo "bridge stdout"
echo "bridge stderr" >&2
: > "$out.started"
if [ "$FAKE_NODE_MODE" = "exit" ]; then exit 3; fi
sleep 30 &
wait
)";

// Mode 0755 lets exec run the written text as a program.
void make_executable(const fs::path& path, const std::string& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// Copies each piece into an owned string, since the views from util::split point into text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    for (const std::string_view line : util::split(text, '\n')) result.emplace_back(line);
    return result;
}

/// `env` output as name → value (values here hold no line feeds).
std::map<std::string, std::string> environment_of(const std::string& text) {
    // Each line splits at its first equals sign, so a value holding '=' is kept whole. Lines
    // without '=' are dropped, and a repeated name keeps its last value.
    std::map<std::string, std::string> result;
    for (const std::string& line : lines(text)) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) result[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return result;
}

/// Gone from the process list altogether: not running and not a zombie.
bool reaped(std::uint32_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

/// A private world: the running program's folder, one folder on PATH, a
/// home, a state directory and the bridge script in its own folder.
class WebServerTest : public ::testing::Test {
protected:
    // Every path hangs off m_dir, which is declared first and so is built before them. The state
    // folder itself is not created here; the code under test has to make it.
    WebServerTest()
        : m_program(m_dir / "program"),
          m_on_path(m_dir / "on-path"),
          m_web(m_dir / "web"),
          m_script(m_web / "server.mjs"),
          m_out(m_dir / "node-out"),
          m_layout(state::state_layout_for_root(m_dir / "state")) {
        // The state folder is not among these; the program, PATH, web and home folders must exist
        // before files are written into them.
        for (const auto& folder : {m_program, m_on_path, m_web, m_dir / "home"}) fs::create_directories(folder);
        // The script only has to exist; the fake node never reads it.
        write_file(m_script, "// bridge\n");
        set("PATH", m_on_path.string());
        set("HOME", (m_dir / "home").string());
        set("USERPROFILE", std::nullopt);
        // Cleared so Node.js and its siblings can only be found through the folders built here.
        // The token variables set below let the tests check that none of them reaches the bridge.
        for (const char* name : {"VARNHOLT_ZORLA_NODE", "VARNHOLT_ZORLA_DAEMON", "VARNHOLT_ZORLA_TRAY",
                                 "VARNHOLT_ZORLA_APP_STATE_DIR", "VARNHOLT_ZORLA_VARNHOLT_BIN"}) {
            set(name, std::nullopt);
        }
        set("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", "grant-secret");
        set("VARNHOLT_ZORLA_WORKER_TOKEN", "worker-secret");
        set("VARNHOLT_ZORLA_WORKER_CONTEXT", "worker-context");
        set("VARNHOLT_ZORLA_API_AUTH_TOKEN", "api-secret");
        set("VARNHOLT_ZORLA_COMPANY_SECRET", "company-secret");
        set("ZORLA_TEST_INHERITED", "kept");
        set("FAKE_NODE_OUT", m_out.string());
        set("FAKE_NODE_MODE", "wait");
    }

    // The negative pid signals the whole process group, so the fake node's background sleep dies
    // with it; this relies on the bridge leading its own group.
    ~WebServerTest() override {
        for (const std::uint32_t pid : m_started) {
            if (platform::process_is_running(pid)) ::kill(-static_cast<pid_t>(pid), SIGKILL);
        }
        // Restored newest first, so a variable set twice gets its first value back.
        while (!m_env.empty()) m_env.pop_back();
    }

    // A nullopt value unsets the variable. Each guard is kept until the destructor, so setting a
    // name again stacks a new guard on the old one.
    void set(const std::string& name, const std::optional<std::string>& value) {
        m_env.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    Result<records::WebServerRecord> start(DevMode dev) {
        auto started = spawn_web_server(m_layout, "127.0.0.1", m_script, 4321, dev, m_program);
        if (started) m_started.push_back(started->pid);
        return started;
    }

    /// Waits until the fake node has written everything it records.
    bool node_started() const {
        // The fake writes .started after its args, pwd and env files, so once it exists those
        // files are complete.
        return eventually([&] { return fs::exists(m_out.string() + ".started"); });
    }
    std::vector<std::string> node_arguments() const { return lines(read_file(m_out.string() + ".args")); }
    std::map<std::string, std::string> node_environment() const {
        return environment_of(read_file(m_out.string() + ".env"));
    }

    TempDir m_dir;
    fs::path m_program;
    fs::path m_on_path;
    fs::path m_web;
    fs::path m_script;
    fs::path m_out;
    state::StateLayout m_layout;
    // Pointers in a vector keep the guards in the order they were set, which the destructor's
    // newest-first restore needs.
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::vector<std::uint32_t> m_started;
};

TEST_F(WebServerTest, StartsNodeFoundOnPathAsGroupLeaderAndRecordsIt) {
    const fs::path node = m_on_path / "node";
    make_executable(node, k_fake_node);

    const auto started = start(DevMode::yes);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(node_started());
    const std::uint32_t pid = started->pid;

    // $0 is the full path of the node found on PATH, the script is passed by file name alone, and
    // --dev comes after the host and port. A bare file name only works because the bridge runs in
    // the web folder, as the next check shows.
    EXPECT_EQ(node_arguments(), (std::vector<std::string>{node.string(), "server.mjs", "--host", "127.0.0.1",
                                                          "--port", "4321", "--dev"}));
    EXPECT_EQ(read_file(m_out.string() + ".pwd"), m_web.string() + "\n");

    const auto environment = node_environment();
    EXPECT_EQ(environment.at("VARNHOLT_ZORLA_HOME"), m_layout.root.string());
    // The bridge gets the search path extended for the program folder, not the fixture's PATH
    // unchanged.
    EXPECT_EQ(environment.at("PATH"), extended_search_path(m_program));
    EXPECT_EQ(environment.at("ZORLA_TEST_INHERITED"), "kept");
    // Node.js lies outside the program folder; no tray, daemon or agent CLI
    // exists: those variables stay unset and the start still succeeds.
    for (const char* absent : {"VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", "VARNHOLT_ZORLA_WORKER_TOKEN",
                               "VARNHOLT_ZORLA_WORKER_CONTEXT", "VARNHOLT_ZORLA_API_AUTH_TOKEN",
                               "VARNHOLT_ZORLA_COMPANY_SECRET", "VARNHOLT_ZORLA_APP_STATE_DIR", "VARNHOLT_ZORLA_TRAY",
                               "VARNHOLT_ZORLA_DAEMON", "VARNHOLT_ZORLA_VARNHOLT_BIN"}) {
        EXPECT_EQ(environment.count(absent), 0u) << absent;
    }

    // The group id and session id both equal the pid: the bridge is started as leader of a new
    // session, and so of its own group.
    const auto stat = platform::read_process_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->group, pid);
    EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));

    const auto record = state::read_web_server_record(m_layout);
    ASSERT_TRUE(record && *record);
    const records::WebServerRecord& written = **record;
    EXPECT_EQ(written.pid, pid);
    EXPECT_EQ(written.host, "127.0.0.1");
    EXPECT_EQ(written.port, 4321);
    EXPECT_EQ(written.url, "http://127.0.0.1:4321");
    EXPECT_EQ(written.server_path, m_script.string());
    EXPECT_TRUE(written.dev);
    // started_at begins with unix-ms:, and the record and the start result agree on it.
    EXPECT_EQ(written.started_at.rfind("unix-ms:", 0), 0u) << written.started_at;
    EXPECT_EQ(written.started_at, started->started_at);

    // Both output streams land in the one log file.
    const std::string log = read_file(m_layout.web_server_log);
    EXPECT_NE(log.find("bridge stdout\n"), std::string::npos) << log;
    EXPECT_NE(log.find("bridge stderr\n"), std::string::npos) << log;

    // The verified kill ends the whole group, and the reaper leaves no zombie.
    EXPECT_TRUE(process_runs_web_server(pid, m_script));
    // The kill is allowed only once the pid is confirmed to run this script, and it must take the
    // background child too.
    EXPECT_TRUE(kill_recorded_web_server(written, m_script));
    EXPECT_TRUE(eventually([&] { return reaped(pid); }));
    EXPECT_TRUE(eventually([&] { return !platform::process_group_has_live_members(pid); }));
}

TEST_F(WebServerTest, BundledNodeGetsAppStateDirAndFoundSiblings) {
    const fs::path node = m_program / "node";
    make_executable(node, k_fake_node);
    make_executable(m_program / "varnholt-zorla-tray", "#!/bin/sh\n");
    make_executable(m_program / "varnholt-zorla-daemon", "#!/bin/sh\n");
    // The agent CLI is looked for under the web folder's vendor path, not the program folder.
    const fs::path cli = m_web / "vendor" / "varnholt-cli" / "varnholt-linux-x64";
    make_executable(cli, "#!/bin/sh\n");
    set("FAKE_NODE_MODE", "exit");

    // Exit mode makes the fake end at once with status 3 instead of waiting on a child.
    const auto started = start(DevMode::no);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(node_started());

    EXPECT_EQ(node_arguments(),
              (std::vector<std::string>{node.string(), "server.mjs", "--host", "127.0.0.1", "--port", "4321"}));
    const auto environment = node_environment();
    // The app state folder is web-state under the state root. It is set here because node came
    // from the program folder, while the PATH test leaves it unset.
    EXPECT_EQ(environment.at("VARNHOLT_ZORLA_APP_STATE_DIR"), (m_layout.root / "web-state").string());
    EXPECT_EQ(environment.at("VARNHOLT_ZORLA_TRAY"), (m_program / "varnholt-zorla-tray").string());
    EXPECT_EQ(environment.at("VARNHOLT_ZORLA_DAEMON"), (m_program / "varnholt-zorla-daemon").string());
    EXPECT_EQ(environment.at("VARNHOLT_ZORLA_VARNHOLT_BIN"), cli.string());
    EXPECT_FALSE(started->dev);

    // A bridge that exits by itself is reaped by the start's own thread.
    EXPECT_TRUE(eventually([&] { return reaped(started->pid); }));
}

TEST_F(WebServerTest, UnknownProgramFolderNeverSetsAppStateDir) {
    make_executable(m_on_path / "node", k_fake_node);
    set("FAKE_NODE_MODE", "exit");
    // With no program folder known, the app state variable stays unset, even though the start
    // succeeds.
    const auto started = spawn_web_server(m_layout, "127.0.0.1", m_script, 4321, DevMode::no, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(node_started());
    EXPECT_EQ(node_environment().count("VARNHOLT_ZORLA_APP_STATE_DIR"), 0u);
    EXPECT_TRUE(eventually([&] { return reaped(started->pid); }));
}

TEST_F(WebServerTest, StartFailuresCarryTheirStep) {
    // No Node.js anywhere yet: a log that cannot be opened fails first.
    fs::create_directories(m_layout.web_server_log);
    auto failed = start(DevMode::no);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "open " + m_layout.web_server_log.string() + ": Is a directory (os error 21)");
    fs::remove(m_layout.web_server_log);

    // The search path always ends in the system folders; only where they
    // hold no Node.js can its absence be shown.
    if (!find_on_search_path("node", m_program)) {
        failed = start(DevMode::no);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(),
                  "Node.js was not found. Reinstall Varnholt Zorla or set VARNHOLT_ZORLA_NODE to a Node.js 22.13 LTS or "
                  "24+ executable.");
    }

    const fs::path not_executable = m_dir / "plain" / "node";
    write_file(not_executable, "not a program\n");
    ::chmod(not_executable.c_str(), 0644);
    set("VARNHOLT_ZORLA_NODE", not_executable.string());
    failed = start(DevMode::no);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "start " + not_executable.string() + " " + m_script.string() + ": Permission denied (os error 13)");
    // No record file is written when a start fails.
    EXPECT_FALSE(fs::exists(m_layout.web_server_file));
}

TEST_F(WebServerTest, VerifiedKillRefusesWhatIsNotTheRecordedBridge) {
    make_executable(m_on_path / "node", k_fake_node);
    const auto started = start(DevMode::no);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(node_started());

    // Another script of the same name in another folder is not ours.
    const fs::path other_script = m_dir / "other" / "server.mjs";
    write_file(other_script, "// other\n");
    records::WebServerRecord foreign = *started;
    foreign.server_path = other_script.string();
    // Both checks refuse: a record naming another script, and a caller expecting another script.
    // The record's path and the caller's path must each match what the pid runs.
    EXPECT_FALSE(kill_recorded_web_server(foreign, m_script));
    EXPECT_FALSE(kill_recorded_web_server(*started, other_script));
    EXPECT_FALSE(process_runs_web_server(started->pid, other_script));

    // A live process that is not node running the script, at the recorded
    // pid: the record is stale and the pid now belongs to someone else.
    testing::Child stranger({"/bin/sleep", "30"}, {.input = testing::ChildStream::null_device(),
                                                   .output = testing::ChildStream::inherit(),
                                                   .own_process_group = true});
    ASSERT_TRUE(stranger.started());
    records::WebServerRecord reused = *started;
    reused.pid = static_cast<std::uint32_t>(stranger.pid());
    // A live process at the recorded pid that is not the bridge is neither matched nor killed.
    EXPECT_FALSE(process_runs_web_server(reused.pid, m_script));
    EXPECT_FALSE(kill_recorded_web_server(reused, m_script));
    EXPECT_TRUE(platform::process_is_running(reused.pid));
    stranger.signal(SIGKILL);
    stranger.wait_to_end();

    // A pid that does not exist, and pid 0.
    records::WebServerRecord gone = *started;
    // Pid 0 must be refused, since kill with pid 0 addresses the caller's own process group.
    gone.pid = 0;
    EXPECT_FALSE(kill_recorded_web_server(gone, m_script));

    // The real bridge survived every refused call and still falls to a matching record.
    EXPECT_TRUE(platform::process_is_running(started->pid));
    EXPECT_TRUE(kill_recorded_web_server(*started, m_script));
    EXPECT_TRUE(eventually([&] { return reaped(started->pid); }));
}

TEST(BridgeHealthAnswer, OnlyTheThreeRulesDecide) {
    struct Case {
        const char* body;
        bool healthy;
    };
    // Healthy only when the top level is an object in which success is boolean true, service
    // equals the bridge name exactly, and ownership is the integer 1 with no fraction or exponent.
    // Extra members and member order do not matter.
    const Case cases[] = {
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":1})", true},
        {R"({"ownership":1,"extra":[1,2],"service":"varnholt-zorla-bridge","success":true,"version":"x"})", true},
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":2})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":1.0})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":1e0})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":-1})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":"1"})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":true})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge","ownership":{"version":1}})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge"})", false},
        {R"({"success":false,"service":"varnholt-zorla-bridge","ownership":1})", false},
        {R"({"success":"true","service":"varnholt-zorla-bridge","ownership":1})", false},
        {R"({"success":true,"service":"varnholt-zorla-bridge ","ownership":1})", false},
        {R"({"success":true,"service":"other","ownership":1})", false},
        {R"([{"success":true,"service":"varnholt-zorla-bridge","ownership":1}])", false},
        {"not json", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_bridge_health_answer(c.body), c.healthy) << c.body;
}

/// A one-shot HTTP peer on 127.0.0.1: answers the first request with
/// `answer` and closes.
class OneShotPeer {
public:
    // Serves exactly one connection on a background thread. It reads until the blank line ending
    // the headers or until end of input, stores the request, writes the whole answer and closes.
    explicit OneShotPeer(std::string answer) {
        m_thread = std::thread([this, answer = std::move(answer)] {
            // Accept fails once the destructor shuts the listener down before any client came, and
            // the thread then just ends.
            const int connection = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            m_request = request;
            (void)!::write(connection, answer.data(), answer.size());
            ::close(connection);
        });
    }
    ~OneShotPeer() {
        ::shutdown(m_listener.fd(), SHUT_RDWR);
        m_thread.join();
    }
    std::uint16_t port() const { return m_listener.port(); }
    const std::string& request() const { return m_request; }

private:
    zorla::testing::LoopbackListener m_listener;
    std::thread m_thread;
    std::string m_request;
};

std::string http_answer(const std::string& status, const std::string& body) {
    // Content-Length counts body bytes, e.g. 2 for "{}", and Connection: close tells the client
    // nothing follows the body.
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ProbeWebServerHealth, AsksTheHealthRouteAndNeedsA2xxBridgeAnswer) {
    const std::string healthy = R"({"success":true,"service":"varnholt-zorla-bridge","ownership":1})";
    {
        OneShotPeer peer(http_answer("200 OK", healthy));
        EXPECT_TRUE(probe_web_server_health("127.0.0.1", peer.port()));
        // The request line must be a GET of /api/health over HTTP/1.1.
        EXPECT_EQ(peer.request().rfind("GET /api/health HTTP/1.1\r\n", 0), 0u) << peer.request();
    }
    {
        OneShotPeer peer(http_answer("503 Service Unavailable", healthy));
        // A healthy body behind a non-2xx status is refused.
        EXPECT_FALSE(probe_web_server_health("127.0.0.1", peer.port()));
    }
    {
        OneShotPeer peer(http_answer("200 OK", "<html>bridge</html>"));
        // A 2xx status with a body that is not a bridge answer is refused.
        EXPECT_FALSE(probe_web_server_health("127.0.0.1", peer.port()));
    }
    std::uint16_t closed_port = 0;
    {
        OneShotPeer peer(http_answer("200 OK", healthy));
        closed_port = peer.port();
        EXPECT_TRUE(probe_web_server_health("127.0.0.1", closed_port));
    }
    // With the peer gone, nothing answers on its port, and the probe must report false rather than
    // fail.
    EXPECT_FALSE(probe_web_server_health("127.0.0.1", closed_port));
}

}  // namespace
}  // namespace zorla::install
