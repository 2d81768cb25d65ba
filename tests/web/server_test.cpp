// The web bridge's routes and command line, against the real program.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/navigation.hpp"
#include "install/web_server.hpp"
#include "records/ownership.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "support/bridge_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

/// What a browser or a web view accepts when it loads a page.
const std::string k_browser_accept = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

/// A bridge on a fresh state directory whose user is not signed in.
class BridgeTest : public ::testing::Test {
protected:
    // Starts the bridge on the fixture's own home and config paths, then waits for the port it
    // reports; if none comes the assertion ends the test, printing the bridge's standard error, so
    // every test body can rely on m_port naming a listening bridge.
    void SetUp() override {
        m_bridge.emplace(m_home, m_dir / "agent" / "config.json", m_dir.path());
        const auto port = m_bridge->wait_until_listening();
        ASSERT_TRUE(port.has_value()) << m_bridge->standard_error();
        m_port = *port;
    }

    // Sends one request to this fixture's bridge, with no extra headers and an empty body unless
    // given.
    HttpAnswer send(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
                    const std::string& body = {}) {
        return send_request(m_port, method, path, headers, body);
    }

    // Reads the control file the bridge keeps in its home; json::parse throws if the file is
    // absent or is not JSON, which fails the calling test.
    json control() { return json::parse(read_file(m_home / "ownership-control.json")); }

    /// The compact body of the owned shutdown, as the tool sends it.
    std::string shutdown_body(const json& health) {
        // Takes the broker's identity from a health answer and adds version 1; nlohmann orders
        // object keys, and dump() with no indent gives the compact form, so the same health answer
        // always yields the same bytes.
        return json{{"brokerId", health.at("brokerId")}, {"pid", health.at("pid")},
                    {"startedAt", health.at("startedAt")}, {"version", 1}}
            .dump();
    }

    // Declared first, so it is built before m_home, which is derived from it; members are
    // destroyed in reverse order, so m_bridge goes before the directory does.
    TempDir m_dir;
    fs::path m_home = m_dir / "home";
    // Optional so the process can be started in SetUp, once the fixture and its paths exist,
    // rather than in the constructor.
    std::optional<BridgeProcess> m_bridge;
    // Stays 0 until SetUp has read the listening port.
    std::uint16_t m_port = 0;
};

TEST_F(BridgeTest, HealthAndRuntimeDescribeTheBridgeAndItsBroker) {
    const HttpAnswer health = send("GET", "/api/health");
    ASSERT_EQ(health.status, 200) << health.body;
    EXPECT_TRUE(install::is_bridge_health_answer(health.body)) << health.body;
    const json answer = json::parse(health.body);
    EXPECT_EQ(answer.at("success"), true);
    EXPECT_EQ(answer.at("service"), "varnholt-zorla-bridge");
    // Only the type is pinned here, not a value.
    EXPECT_TRUE(answer.at("ownership").is_number_integer());
    EXPECT_EQ(answer.at("stateDir"), m_home.string());
    EXPECT_EQ(answer.at("pid"), m_bridge->pid());
    EXPECT_FALSE(answer.at("startedAt").get<std::string>().empty());

    // The control file names the same broker, with a 64-digit token, for the owner only.
    const json file = control();
    EXPECT_EQ(file.at("version"), 1);
    EXPECT_EQ(file.at("brokerId"), answer.at("brokerId"));
    // The token must be exactly 64 characters of lowercase hex: find_first_not_of returns npos
    // only when every character is in the set, and the size check rules out an empty token passing
    // that test.
    const std::string token = file.at("token").get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // Masking with 0777 keeps only the permission bits, dropping the file-type bits, so 0600 means
    // read and write for the owner and nothing for anyone else.
    struct stat info {};
    ASSERT_EQ(::stat((m_home / "ownership-control.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Reads the same file through the program's own reader and size limit, so the file must
    // satisfy that reader, not just parse as JSON.
    const auto read = state::read_ownership_control(m_home / "ownership-control.json",
                                                    records::k_ownership_control_limit);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->broker_id, file.at("brokerId"));
    // The token never reaches the log.
    EXPECT_EQ(m_bridge->standard_output().find(token), std::string::npos);

    const HttpAnswer runtime = send("GET", "/api/runtime");
    ASSERT_EQ(runtime.status, 200) << runtime.body;
    const json data = json::parse(runtime.body).at("data");
    EXPECT_EQ(data.at("observability").at("logsDir"), (m_home / "logs").string());
    EXPECT_EQ(data.at("stateDir"), m_home.string());
    EXPECT_EQ(data.at("version"), ZORLA_VERSION);
    // The runtime answer reports the port the bridge actually took, which SetUp read from the
    // bridge itself.
    EXPECT_EQ(data.at("port"), m_port);
    EXPECT_EQ(data.at("host"), "127.0.0.1");
    EXPECT_EQ(data.at("pid"), m_bridge->pid());

    // Node's own version strings begin with "v", so this shows the runtime reports the interpreter
    // that runs the bridge.
    EXPECT_TRUE(data.at("node").at("version").get<std::string>().starts_with("v")) << runtime.body;

    // The root page is HTML even for a request sent with no Accept header.
    const HttpAnswer page = send("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos) << page.head;
    EXPECT_NE(page.body.find("The web UI is not included in this build"), std::string::npos) << page.body;

    // An unknown path and a known path called with the wrong method are treated alike: 404 with a
    // JSON body whose success is false.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/nothing"}, {"POST", "/api/health"}, {"GET", "/api/shutdown"}, {"DELETE", "/"}}) {
        const HttpAnswer missing = send(method, path);
        EXPECT_EQ(missing.status, 404) << method << " " << path;
        EXPECT_EQ(json::parse(missing.body).at("success"), false) << missing.body;
    }
}

TEST_F(BridgeTest, PagesOutsideTheApiGetThePlaceholderPageAndTheApiKeepsJson) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(m_port);
    struct Page {
        std::string route;
        std::string shown;  // the route as the page must show it
    };
    // Each route paired with its HTML-escaped form: & becomes &amp;, ' becomes &#39;, " becomes
    // &quot;, and < and > become &lt; and &gt;; "{{route}}" must come back exactly as typed.
    const std::vector<Page> pages{
        {"/app-info/about", "/app-info/about"},
        {"/settings", "/settings"},
        {"/marketplace/agents/abc123def456?version=3&sha256=ab", "/marketplace/agents/abc123def456?version=3&amp;sha256=ab"},
        {"/conversations/new?member='\"><b>x</b>", "/conversations/new?member=&#39;&quot;&gt;&lt;b&gt;x&lt;/b&gt;"},
        {"/{{route}}", "/{{route}}"},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.route);
        const HttpAnswer page = send("GET", p.route, {k_browser_accept});
        ASSERT_EQ(page.status, 200) << page.body;
        EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
        EXPECT_NE(page.body.find("<h1>Varnholt Zorla</h1>"), std::string::npos) << page.body;
        EXPECT_NE(page.body.find("The web UI is not included in this build."), std::string::npos) << page.body;
        // The route appears twice, once prefixed by the bridge's own origin and once bare, and
        // both copies are escaped.
        EXPECT_NE(page.body.find("You asked for the address <code id=\"address\">" + origin + p.shown +
                                 "</code>, route <code id=\"route\">" + p.shown + "</code>."),
                  std::string::npos)
            << page.body;
        for (const char* way : {"<code>zorla status</code>", "<code>zorla help</code>", "<code>docs/local-api.md</code>"}) {
            EXPECT_NE(page.body.find(way), std::string::npos) << way;
        }
        // No raw <b> may appear, so the markup in the fourth route never reaches the page
        // unescaped.
        EXPECT_EQ(page.body.find("<b>"), std::string::npos);
    }

    // The API answers JSON whatever is accepted, and so does every page
    // route for a client that does not take HTML; `/` keeps its page.
    struct Json {
        std::string method;
        std::string path;
        std::vector<std::string> headers;
    };
    const std::vector<Json> refused{
        {"GET", "/api/nothing", {k_browser_accept}},
        {"GET", "/api", {k_browser_accept}},
        {"GET", "/api/nothing?x=1", {"Accept: text/html"}},
        {"POST", "/settings", {k_browser_accept}},
        {"GET", "/settings", {}},
        {"GET", "/settings", {"Accept: */*"}},
        {"GET", "/app-info/about", {"Accept: application/json"}},
    };
    for (const Json& r : refused) {
        SCOPED_TRACE(r.method + " " + r.path + (r.headers.empty() ? "" : " " + r.headers.front()));
        const HttpAnswer answer = send(r.method, r.path, r.headers);
        EXPECT_EQ(answer.status, 404);
        EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos) << answer.head;
        // The whole body must equal this object, so no other fields may be added to the 404.
        EXPECT_EQ(json::parse(answer.body), (json{{"success", false}, {"error", "Not found"}}));
    }
    // A browser's Accept header does not turn an API route into a page.
    const HttpAnswer health = send("GET", "/api/health", {k_browser_accept});
    EXPECT_EQ(json::parse(health.body).at("service"), "varnholt-zorla-bridge");
    // "/" answers 200 even to a client that asks only for JSON.
    EXPECT_EQ(send("GET", "/", {"Accept: application/json"}).status, 200);
}

TEST_F(BridgeTest, ThePageNamesEachRouteTheShellMovesItTo) {
    const HttpAnswer page = send("GET", "/settings", {k_browser_accept});
    ASSERT_EQ(page.status, 200) << page.body;
    // The node script loads the page from this file rather than fetching it.
    write_file(m_dir / "page.html", page.body);
    const std::string origin = "http://127.0.0.1:" + std::to_string(m_port);

    // The shell's own scripts, then a step back and a replace made by the
    // page, neither of which pushes. Each route is named as a browser asks
    // the bridge for it: path and query, percent-encoded where a URL must
    // be, without the fragment.
    using desktop::core::route_script;
    struct Step {
        std::string script;
        std::string shown;
    };
    // Worked examples: in "/teams/it's&co" the ' and & stay as typed in the path, but in the query
    // ' " > < become %27 %22 %3E %3C while / stays; a space and the braces become %20, %7B and
    // %7D; the fragment "#licences" is dropped; a script built from the single byte 0xff ends on
    // "/"; and back returns from that "/" to "/app-info/about".
    const std::vector<Step> steps{
        {route_script("/settings?section=updates&check=1"), "/settings?section=updates&check=1"},
        {route_script("/marketplace/teams/x?id=3f9c2b1e-7d4a-4c55-9e1f-0a6b8c2d4e6f"),
         "/marketplace/teams/x?id=3f9c2b1e-7d4a-4c55-9e1f-0a6b8c2d4e6f"},
        {route_script("/teams/it's&co?member='\"><b>x</b>"), "/teams/it's&co?member=%27%22%3E%3Cb%3Ex%3C/b%3E"},
        {route_script("/a <b>/{{route}}"), "/a%20%3Cb%3E/%7B%7Broute%7D%7D"},
        {route_script("/app-info/about#licences"), "/app-info/about"},
        {route_script("\xff"), "/"},
        {"history.back()", "/app-info/about"},
        {"history.replaceState(null, '', '/conversations/new?member=7')", "/conversations/new?member=7"},
    };
    const std::string window = std::string(ZORLA_SOURCE_DIR) + "/tests/web/fixtures/stand-in-window.mjs";
    // Arguments: the node program, the fixture, the saved page, the address the page starts on,
    // then one argument per step, in the order the steps are listed.
    std::vector<std::string> argv{node_program(), window, (m_dir / "page.html").string(), origin + "/settings"};
    for (const Step& step : steps) argv.push_back(step.script);
    const auto result = zorla::testing::run_program(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // The script prints one JSON line per step, in step order; a getline that fails means fewer
    // lines came back than there were steps.
    std::istringstream lines(result.out);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.script);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << result.out;
        const json shown = json::parse(line);
        // value() with a default turns a missing key into a failed comparison instead of an
        // exception.
        EXPECT_EQ(shown.value("route", ""), step.shown) << line;
        EXPECT_EQ(shown.value("address", ""), origin + step.shown) << line;
    }
}

TEST_F(BridgeTest, OnlyTheOwnedShutdownWithMatchingIdentityStopsTheBridge) {
    const json health = json::parse(send("GET", "/api/health").body);
    const std::string token = control().at("token").get<std::string>();
    const std::string header = "x-zorla-ownership-control: " + token;

    struct Refused {
        const char* what;
        std::vector<std::string> headers;
        std::string body;
        int status;
    };
    // Each variant parses the correct compact body and changes exactly one field, so any refusal
    // is caused by that field alone.
    json other_pid = json::parse(shutdown_body(health));
    other_pid["pid"] = m_bridge->pid() + 1;
    json other_broker = json::parse(shutdown_body(health));
    other_broker["brokerId"] = "someone-else";
    json other_start = json::parse(shutdown_body(health));
    other_start["startedAt"] = "unix-ms:1";
    json version_2 = json::parse(shutdown_body(health));
    version_2["version"] = 2;
    std::string wrong_token = token;
    // Changes the character at index 10 to a different hex digit ('a' becomes 'b', anything else
    // becomes 'a'), so the token keeps its 64 characters and differs only in content.
    wrong_token[10] = wrong_token[10] == 'a' ? 'b' : 'a';
    // The statuses show the order of checks: a missing, wrong, shortened or empty token gets 403
    // even with a correct body; the right token with a mismatched pid, broker, start time or
    // version gets 409; the right token with no body or a non-object body gets 400.
    const std::vector<Refused> refused{
        {"unowned form", {}, "", 403},
        {"unowned form with a body", {}, shutdown_body(health), 403},
        {"wrong token", {"x-zorla-ownership-control: " + wrong_token}, shutdown_body(health), 403},
        {"short token", {"x-zorla-ownership-control: " + token.substr(1)}, shutdown_body(health), 403},
        {"empty token", {"x-zorla-ownership-control: "}, shutdown_body(health), 403},
        {"other pid", {header}, other_pid.dump(), 409},
        {"other broker", {header}, other_broker.dump(), 409},
        {"other start", {header}, other_start.dump(), 409},
        {"version 2", {header}, version_2.dump(), 409},
        {"no body", {header}, "", 400},
        {"not an object", {header}, "[1]", 400},
    };
    for (const auto& attempt : refused) {
        const HttpAnswer answer = send("POST", "/api/shutdown", attempt.headers, attempt.body);
        EXPECT_EQ(answer.status, attempt.status) << attempt.what << ": " << answer.body;
        EXPECT_EQ(json::parse(answer.body).at("success"), false) << attempt.what;
    }
    // After every refused attempt the bridge must still be answering.
    EXPECT_EQ(send("GET", "/api/health").status, 200) << "still serving";

    // The header value carries two leading spaces and a trailing space around the token, and it is
    // still accepted, so surrounding whitespace is trimmed before the token is compared.
    const HttpAnswer stopped = send("POST", "/api/shutdown", {"x-zorla-ownership-control:  " + token + " "},
                                    shutdown_body(health));
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    const json answer = json::parse(stopped.body);
    EXPECT_EQ(answer.at("success"), true);
    EXPECT_EQ(answer.at("drained"), true);
    EXPECT_EQ(answer.at("brokerId"), health.at("brokerId"));
    EXPECT_EQ(answer.at("pid"), health.at("pid"));
    EXPECT_EQ(answer.at("startedAt"), health.at("startedAt"));
    // The shutdown answer comes before the exit, and the process must end with code 0.
    EXPECT_EQ(m_bridge->wait_for_exit(), 0) << m_bridge->standard_error();
    // A raw exchange that cannot connect shows nothing listens on the port any more.
    EXPECT_FALSE(zorla::testing::http_exchange(m_port, "GET /api/health HTTP/1.1\r\n\r\n").connected);
}

TEST_F(BridgeTest, ASecondBrokerOnTheSameStateDirectoryIsRefusedAndTouchesNothing) {
    const json health = json::parse(send("GET", "/api/health").body);
    // Both files are captured byte for byte, so any write by the second broker, even of identical
    // JSON, would fail the later comparisons.
    const std::string control_before = read_file(m_home / "ownership-control.json");
    const std::string receipt_before = read_file(m_home / "ownership-active.json");
    const std::string token = control().at("token").get<std::string>();

    // On the port the first one holds, and on a free port of its own: both
    // are refused before they write anything.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
    } seconds[] = {
        {"same port", {"--host", "127.0.0.1", "--port", std::to_string(m_port)}},
        {"another port", {"--host", "127.0.0.1", "--port", "0"}},
    };
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.what);
        BridgeProcess other(m_home, m_dir / "agent" / "config.json", m_dir.path(), second.what, {}, second.arguments);
        // Exit code 1 is the refusal, as opposed to 2 for a bad command line.
        EXPECT_EQ(other.wait_for_exit(), 1);
        EXPECT_NE(other.standard_error().find("cannot start the ownership broker in " + m_home.string() +
                                              ": another ownership broker runs for it"),
                  std::string::npos)
            << other.standard_error();
        // It prints nothing to standard output, including no listening line.
        EXPECT_EQ(other.standard_output(), "");
        EXPECT_EQ(read_file(m_home / "ownership-control.json"), control_before);
        EXPECT_EQ(read_file(m_home / "ownership-active.json"), receipt_before);
    }

    // The first broker still owns its directory: its owned shutdown works.
    const HttpAnswer stopped = send("POST", "/api/shutdown", {"x-zorla-ownership-control: " + token},
                                    shutdown_body(health));
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(m_bridge->wait_for_exit(), 0);

    // Its role ends with it: the next broker starts at once.
    BridgeProcess next(m_home, m_dir / "agent" / "config.json", m_dir.path(), "next");
    EXPECT_TRUE(next.wait_until_listening().has_value()) << next.standard_error();
    // The control file changed, so the new broker wrote its own.
    EXPECT_NE(read_file(m_home / "ownership-control.json"), control_before);
}

TEST_F(BridgeTest, RequestsNotAddressedFromThisMachineAreRefused) {
    const std::string own = "127.0.0.1:" + std::to_string(m_port);
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases{
        {{"Host: " + own}, 200},
        {{"Host: localhost:" + std::to_string(m_port)}, 200},
        {{"Host: [::1]:" + std::to_string(m_port)}, 200},
        {{"Host: evil.example.test:" + std::to_string(m_port)}, 403},
        {{"Host: 127.0.0.1:" + std::to_string(m_port == 65535 ? 1 : m_port + 1)}, 403},
        {{"Host: 127.0.0.1"}, 403},
        {{"Host: " + own, "Origin: http://localhost:5173"}, 200},
        {{"Host: " + own, "Origin: http://127.0.0.1:" + std::to_string(m_port)}, 200},
        {{"Host: " + own, "Origin: https://evil.example.test"}, 403},
        {{"Host: " + own, "Origin: http://127.0.0.1.evil.example.test"}, 403},
        {{"Host: " + own, "Origin: null"}, 403},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = send("GET", "/api/health", c.headers);
        // back() prints the Origin when the case has one, otherwise the Host.
        EXPECT_EQ(answer.status, c.status) << c.headers.back() << ": " << answer.body;
        if (c.status == 403) {
            EXPECT_EQ(json::parse(answer.body).at("success"), false);
        }
    }
}

TEST_F(BridgeTest, BodiesOverOneMebibyteAreRefused) {
    // 1 << 20 is 1048576 bytes, all spaces.
    const std::string exact(1 << 20, ' ');
    // Exactly 1 MiB reaches the route (which then finds no JSON object).
    EXPECT_EQ(send("POST", "/api/channels/sync", {}, exact).status, 409);
    // One byte over the limit, 1048577 bytes, is refused with 413 before the route runs.
    const HttpAnswer over = send("POST", "/api/channels/sync", {}, exact + " ");
    EXPECT_EQ(over.status, 413) << over.body;
    // A refused oversized body leaves the bridge serving.
    EXPECT_EQ(send("GET", "/api/health").status, 200);
}

TEST(BridgeCommandLine, BadCommandLinesExitWith2AndAnUnusablePortWith1) {
    TempDir dir;
    // The home lies inside the temporary directory, and the user config names a file that does not
    // exist there.
    const std::map<std::string, std::string> environment{{"VARNHOLT_ZORLA_HOME", (dir / "home").string()},
                                                         {"VARNHOLT_USER_CONFIG_PATH", (dir / "none.json").string()}};
    const std::vector<std::vector<std::string>> bad{
        {},
        {"--host", "127.0.0.1"},
        {"--port", "19822"},
        {"--host", "127.0.0.1", "--port"},
        {"--host", "127.0.0.1", "--port", "port"},
        {"--host", "127.0.0.1", "--port", "65536"},
        {"--host", "127.0.0.1", "--port", "-1"},
        {"--host", "127.0.0.1", "--port", "0", "--verbose"},
        {"--host", "0.0.0.0", "--port", "0"},
        {"--host", "192.0.2.1", "--port", "0"},
    };
    for (const auto& arguments : bad) {
        // Runs the server script directly under node, without the fixture's BridgeProcess.
        std::vector<std::string> argv{node_program(), server_script().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = zorla::testing::run_program(argv, {}, environment);
        EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(arguments) << result.err;
        EXPECT_NE(result.err.find("usage: node server.mjs --host <host> --port <port> [--dev]"), std::string::npos)
            << result.err;
    }

    // A port some other listener holds.
    zorla::testing::LoopbackListener holder;
    ASSERT_NE(holder.port(), 0);
    const auto taken = zorla::testing::run_program(
        {node_program(), server_script().string(), "--host", "127.0.0.1", "--port", std::to_string(holder.port())},
        {}, environment);
    // Closed only after run_program has returned, so the port stayed taken for the whole run.
    holder.close();
    EXPECT_EQ(taken.exit_code, 1) << taken.err;
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:"), std::string::npos) << taken.err;
    // Nothing is published by a bridge that never owned its port.
    EXPECT_FALSE(fs::exists(dir / "home" / "ownership-control.json"));
    EXPECT_FALSE(fs::exists(dir / "home" / "ownership-active.json"));
}

TEST(BridgeStarter, TheDaemonsStarterRunsTheBuiltBridge) {
    TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir / "home");
    // The user and admin configs are pointed at paths inside the temporary directory, away from
    // the real user's files.
    zorla::testing::ScopedEnv user_config("VARNHOLT_USER_CONFIG_PATH", (dir / "agent.json").string());
    zorla::testing::ScopedEnv admin_config("VARNHOLT_ZORLA_ADMIN_CONFIG", (dir / "no-admin.json").string());
    const std::uint16_t port = zorla::testing::released_loopback_port();
    // Starts the bridge through the daemon's own starter, in dev mode, on a loopback port chosen
    // for this test.
    auto started = install::spawn_web_server(layout, "127.0.0.1", server_script(), port, install::DevMode::yes);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // Polls the health probe for up to 20 seconds; on failure the bridge's log is printed.
    const bool healthy = eventually([&] { return install::probe_web_server_health("127.0.0.1", port); }, 20s);
    EXPECT_TRUE(healthy) << read_file(layout.web_server_log);
    // An unhealthy start still leaves a recorded process, which is killed here before returning so
    // that no bridge outlives the test.
    if (!healthy) {
        install::kill_recorded_web_server(*started, server_script());
        return;
    }
    // The recorded pid must belong to a process running this server script.
    EXPECT_TRUE(install::process_runs_web_server(started->pid, server_script()));
    const json data = json::parse(send_request(port, "GET", "/api/runtime").body).at("data");
    // The dev flag passed as DevMode::yes is reported back by the running bridge.
    EXPECT_EQ(data.at("dev"), true);
    EXPECT_EQ(data.at("stateDir"), layout.root.string());
    EXPECT_NE(read_file(layout.web_server_log).find("varnholt-zorla-bridge listening on http://127.0.0.1:"),
              std::string::npos);

    // The owned shutdown as the tool sends it.
    const json health = json::parse(send_request(port, "GET", "/api/health").body);
    const json control = json::parse(read_file(layout.root / "ownership-control.json"));
    // The same compact body as BridgeTest::shutdown_body, built inline because this test has no
    // fixture.
    const std::string body = json{{"brokerId", health.at("brokerId")}, {"pid", health.at("pid")},
                                  {"startedAt", health.at("startedAt")}, {"version", 1}}
                                 .dump();
    const HttpAnswer stopped = send_request(
        port, "POST", "/api/shutdown", {"x-zorla-ownership-control: " + control.at("token").get<std::string>()}, body);
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    // Waits, with eventually's default timeout, until the health probe no longer succeeds.
    EXPECT_TRUE(eventually([&] { return !install::probe_web_server_health("127.0.0.1", port); }));
    // Signal 0 sends nothing and only tests whether the pid exists; a zombie still counts as
    // existing, so a failure here means the process ended and was also reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(started->pid), 0) != 0; }))
        << "the bridge process ended and was reaped";
}

}  // namespace
}  // namespace zorla::testing
