#include "cli/browser_login.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/file_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

namespace fs = std::filesystem;
using zorla::testing::answer;
using zorla::testing::FakeHttpServer;
using zorla::testing::mode_of;
using zorla::testing::read_file;
using zorla::testing::Script;
using zorla::testing::SeenRequest;
using zorla::testing::write_file;
using zorla::testing::ZorlaProgram;

// The user code carries a JSON-escaped ESC character. The first test expects the tool to print it
// as ABCD[2J-EFGH, with the control character removed.
constexpr const char* k_accepted_v1 =
    R"({"success":true,"schemaVersion":1,"deviceCode":"dev-1","userCode":"ABCD)"
    "\\u001b[2J"
    R"(-EFGH","verificationUriComplete":"https://example.invalid/device?code=ABCD-EFGH","expiresIn":60,"interval":1})";

/// A stand-in of the sign-in service: schema 2 is refused, schema 1 is
/// accepted with `init_body`, and the polls get `polls` in turn (the last
/// one repeated).
class SignInService {
public:
    // m_server is declared last, so it is built after m_polls, m_init_body and m_poll_count and
    // destroyed before them. Its handler captures this and reads those members.
    explicit SignInService(std::vector<Script> polls, std::string init_body = k_accepted_v1)
        : m_polls(std::move(polls)), m_init_body(std::move(init_body)),
          m_server([this](const SeenRequest& request) { return reply(request); }) {}

    // The tool is given this base and reaches the two endpoints below it, /cli/initiate and
    // /cli/poll, which reply matches by full target.
    std::string base() const { return m_server.origin() + "/api/auth"; }
    const FakeHttpServer& server() const { return m_server; }

private:
    // Any initiate body containing "schemaVersion":2 gets a 400 unsupported_schema answer, and any
    // other initiate gets m_init_body. Any other target gets 404 with an empty object.
    Script reply(const SeenRequest& request) {
        if (request.target == "/api/auth/cli/initiate") {
            if (request.body.find("\"schemaVersion\":2") != std::string::npos) {
                return answer(400, R"({"success":false,"error":{"code":"unsupported_schema"}})");
            }
            return answer(200, m_init_body);
        }
        if (request.target == "/api/auth/cli/poll") {
            // The counter advances once per poll request, and the index is clamped to the last
            // script. With two scripts, the third and every later poll get the second one again.
            // This needs at least one script.
            const std::size_t index = std::min<std::size_t>(m_poll_count++, m_polls.size() - 1);
            return m_polls[index];
        }
        return answer(404, "{}");
    }

    std::vector<Script> m_polls;
    std::string m_init_body;
    std::atomic<std::size_t> m_poll_count{0};
    FakeHttpServer m_server;
};

/// A folder holding a stand-in `xdg-open` that appends its argument to
/// `opened.txt` beside it.
class RecordingOpener {
public:
    // The script appends its first argument and a line feed to opened.txt. owner_all gives the
    // owner execute permission, so the tool can run it by name.
    RecordingOpener() {
        write_file(m_dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                   (m_dir / "opened.txt").string() + "'\n");
        fs::permissions(m_dir / "bin" / "xdg-open", fs::perms::owner_all);
    }

    // The script's folder comes first, so the tool finds this xdg-open before any system one,
    // while /usr/bin and /bin still supply sh and the other commands.
    std::string path_variable() const { return (m_dir / "bin").string() + ":/usr/bin:/bin"; }

    /// What it was given, once it has written that many lines (it runs
    /// detached, so the tool may end first); bounded by a deadline.
    std::string opened(std::size_t lines) const {
        // It keeps rereading the file until it holds at least `lines` line feeds or ten seconds
        // pass. With `lines` at 0 the first read already satisfies it, so the result is whatever
        // the file held at that moment, which the no-open case expects to be empty.
        std::string text;
        testing::eventually([&] {
            text = read_file(m_dir / "opened.txt");
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
        }, std::chrono::seconds(10));
        return text;
    }

    // This only checks whether the file exists at the moment of the call; it does not wait.
    bool ran() const { return fs::exists(m_dir / "opened.txt"); }

private:
    zorla::testing::TempDir m_dir;
};

// The status is pasted into the body without escaping, so callers pass plain words such as pending
// or expired.
std::string poll_answer(const std::string& status) { return R"({"success":true,"status":")" + status + "\"}"; }

// The poll answers pending first, then authorized with the token and user. Login therefore needs
// exactly two polls, and the later logout reads back what login stored.
TEST(BrowserLogin, SignsInThroughTheDeviceFlowAndOutAgain) {
    SignInService service({answer(200, poll_answer("pending")),
                           answer(200, R"({"success":true,"status":"authorized","token":"tok-1",)"
                                       R"("user":{"email":"ada@example.com","name":"Ada"}})")});
    RecordingOpener opener;
    // The daemon's own address gets the notices, never the web port.
    FakeHttpServer daemon([](const SeenRequest&) { return answer(200, R"({"success":true})"); });
    FakeHttpServer web([](const SeenRequest&) { return answer(200, "{}"); });
    ZorlaProgram zorla;
    zorla.m_daemon = daemon.port();
    zorla.m_web = web.port();
    // Both files already hold unrelated keys. The test then proves that login and logout merge
    // into them rather than overwrite them: theme and auth.kept survive, refreshToken and
    // expiresAt are replaced, and keepMe stays.
    write_file(zorla.user_config(), R"({"theme":"dark","auth":{"refreshToken":"old","expiresAt":"x","kept":1}})");
    write_file(zorla.state() / "config.json", R"({"keepMe":[1,2]})");
    const ZorlaProgram::Environment environment{{"VARNHOLT_ZORLA_AUTH_BASE_URL", service.base()},
                                                {"PATH", opener.path_variable()}};

    const auto login = zorla.run({"login"}, environment);
    ASSERT_EQ(login.exit_code, 0) << login.err;
    // The printed user code has lost the ESC character from k_accepted_v1, and only the readable
    // part remains.
    EXPECT_EQ(login.out, "Sign-in URL: https://example.invalid/device?code=ABCD-EFGH\n"
                         "Enter code ABCD[2J-EFGH if the page asks for it.\n"
                         "Signed in as ada@example.com\n");
    // opened waits for the detached script's one line, which must be exactly the verification
    // address.
    EXPECT_EQ(opener.opened(1), "https://example.invalid/device?code=ABCD-EFGH\n");

    const auto initiations = service.server().requests_to("/api/auth/cli/initiate");
    // The first initiation asks for schema 2 and gets 400. The tool then repeats it with schema 1,
    // so there are exactly two initiations, with identical bodies apart from the version.
    ASSERT_EQ(initiations.size(), 2u);
    EXPECT_EQ(initiations[0].body, R"({"clientId":"varnholt-cli","clientType":"zorla","schemaVersion":2})");
    EXPECT_EQ(initiations[1].body, R"({"clientId":"varnholt-cli","clientType":"zorla","schemaVersion":1})");
    const auto polls = service.server().requests_to("/api/auth/cli/poll");
    // The pending answer and then the authorized answer make two polls. Each poll sends the device
    // code from the accepted initiation.
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[0].body, R"({"deviceCode":"dev-1","schemaVersion":1})");

    auto user = nlohmann::json::parse(read_file(zorla.user_config()));
    EXPECT_EQ(user["theme"], "dark");
    EXPECT_EQ(user["auth"]["token"], "tok-1");
    EXPECT_EQ(user["auth"]["kept"], 1);
    EXPECT_FALSE(user["auth"].contains("refreshToken"));
    EXPECT_EQ(user["auth"]["user"], nlohmann::json({{"email", "ada@example.com"}, {"name", "Ada"}}));
    auto state = nlohmann::json::parse(read_file(zorla.state() / "config.json"));
    EXPECT_EQ(state["keepMe"], nlohmann::json({1, 2}));
    EXPECT_EQ(state["apiAuthToken"], "tok-1");
    EXPECT_EQ(state["accountEmail"], "ada@example.com");
    // Both config files must be owner read-write only (0600), and the state folder owner-only
    // (0700).
    for (const auto& file : {zorla.user_config(), zorla.state() / "config.json"}) EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(zorla.state()), 0700u);

    // Logout removes the token from the user config but keeps other auth keys. In the state config
    // it blanks apiAuthToken and accountEmail to empty strings rather than deleting them.
    const auto logout = zorla.run({"logout"}, environment);
    ASSERT_EQ(logout.exit_code, 0) << logout.err;
    EXPECT_EQ(logout.out, "Signed out ada@example.com\n");
    user = nlohmann::json::parse(read_file(zorla.user_config()));
    EXPECT_EQ(user["theme"], "dark");
    EXPECT_EQ(user["auth"]["kept"], 1);
    EXPECT_FALSE(user["auth"].contains("token"));
    state = nlohmann::json::parse(read_file(zorla.state() / "config.json"));
    EXPECT_EQ(state["keepMe"], nlohmann::json({1, 2}));
    EXPECT_EQ(state["apiAuthToken"], "");
    EXPECT_EQ(state["accountEmail"], "");
    for (const auto& file : {zorla.user_config(), zorla.state() / "config.json"}) EXPECT_EQ(mode_of(file), 0600u);

    const auto notices = daemon.requests();
    // There are exactly two notices: the login notice carries the signed-in email as its body, and
    // the logout notice follows it.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].method + " " + notices[0].target + " " + notices[0].body,
              R"(POST /auth/login {"email":"ada@example.com"})");
    EXPECT_EQ(notices[1].method + " " + notices[1].target, "POST /auth/logout");
    EXPECT_TRUE(web.requests().empty());
}

// Every case must end with exit code 1 and an error that contains the expected fragment. The error
// must contain no ESC or BEL byte, no user config file may exist, and the state config may not
// mention apiAuthToken.
TEST(BrowserLogin, FailuresEndTheSignInAndStoreNothing) {
    struct Case {
        const char* name;
        std::vector<Script> polls;
        std::string init_body;
        std::string error;
        bool opens;
    };
    // The last case has the initiation itself return a plain http address with a BEL inside its
    // host. The tool refuses it before opening anything and prints the address with the BEL
    // removed, so opens is false. The 403 case checks that control bytes in the server's own error
    // text are removed too.
    const std::vector<Case> cases{
        {"expired", {answer(200, poll_answer("pending")), answer(200, poll_answer("expired"))}, k_accepted_v1,
         "browser login expired", true},
        {"cancelled", {answer(200, poll_answer("cancelled"))}, k_accepted_v1, "browser login was cancelled", true},
        {"server error with remote text cleaned",
         {answer(403, "{\"success\":false,\"error\":\"denied\\u001b[31m by\\u0007 policy\"}")}, k_accepted_v1,
         "denied[31m by policy", true},
        {"poll answers 500 with no JSON", {answer(500, "<html>Internal Server Error</html>")}, k_accepted_v1,
         "parse browser login poll response", true},
        {"plain http address off this machine",
         {answer(200, poll_answer("pending"))},
         R"({"success":true,"deviceCode":"d","userCode":"U","verificationUriComplete":"http://exa\u0007mple.invalid/d"})",
         "browser login returned an address that is not https: http://example.invalid/d", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        SignInService service(entry.polls, entry.init_body);
        RecordingOpener opener;
        ZorlaProgram zorla;
        const auto login = zorla.run({"login"}, {{"VARNHOLT_ZORLA_AUTH_BASE_URL", service.base()},
                                                 {"PATH", opener.path_variable()}});
        EXPECT_EQ(login.exit_code, 1);
        EXPECT_NE(login.err.find(entry.error), std::string::npos) << login.err;
        EXPECT_EQ(login.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(login.err.find('\x07'), std::string::npos);
        // When a page open is expected, this waits for one line. Otherwise it reads once, and an
        // empty result must match.
        EXPECT_EQ(opener.opened(entry.opens ? 1 : 0).empty(), !entry.opens);
        EXPECT_FALSE(fs::exists(zorla.user_config()));
        EXPECT_EQ(read_file(zorla.state() / "config.json").find("apiAuthToken"), std::string::npos);
    }
}

// Every request gets a 500 with plain text. The initiation answer cannot be read, so nothing is
// printed and the opener never runs.
TEST(BrowserLogin, InitiateAnswering500WithoutJsonIsAnError) {
    FakeHttpServer service([](const SeenRequest&) { return answer(500, "Internal Server Error"); });
    RecordingOpener opener;
    ZorlaProgram zorla;
    const auto login = zorla.run({"login"}, {{"VARNHOLT_ZORLA_AUTH_BASE_URL", service.origin() + "/api/auth"},
                                             {"PATH", opener.path_variable()}});
    EXPECT_EQ(login.exit_code, 1);
    EXPECT_NE(login.err.find("parse browser login response"), std::string::npos) << login.err;
    EXPECT_TRUE(login.out.empty());
    EXPECT_FALSE(opener.ran());
}

// auth_base_url is called directly. A case either yields a base, compared exactly, or is refused
// with its full error text.
TEST(BrowserLogin, PlainHttpSignInBaseOnlyTowardsThisMachine) {
    const std::string built_in = "https://varnholt.com/api/auth";
    const std::string rule =
        ": a sign-in address must begin with https://, or with http:// on this machine (127.0.0.1, localhost or [::1])";
    struct Case {
        std::optional<std::string> variable;  // VARNHOLT_ZORLA_AUTH_BASE_URL
        std::string api_base_url;
        std::string expected;  // the base, or the error
        bool refused;
    };
    // api is the default config's apiBaseUrl. It is used in the cases where the variable alone
    // decides the result.
    const std::string api = state::ZorlaConfig{}.api_base_url;
    // A trailing slash is dropped, as in the first case. A userinfo part does not make a host
    // local: localhost:1@ in front of a remote host is refused. Control bytes are removed from the
    // address quoted in the message. A blank variable counts as unset. An apiBaseUrl ending in
    // /api, with or without a slash, or a bare origin gets /auth or /api/auth added and must pass
    // the same http rule. Any other apiBaseUrl, ftp included, falls back to the built-in base.
    const std::vector<Case> cases{
        {"http://127.0.0.1:9/api/auth/", api, "http://127.0.0.1:9/api/auth", false},
        {"http://localhost:9/api/auth", api, "http://localhost:9/api/auth", false},
        {"https://auth.example.invalid/api/auth", api, "https://auth.example.invalid/api/auth", false},
        // A base the user gave is never swapped for another address.
        {"http://auth.example.invalid/api/auth", api,
         "VARNHOLT_ZORLA_AUTH_BASE_URL is http://auth.example.invalid/api/auth" + rule, true},
        {"http://localhost:1@example.invalid/api/auth", api,
         "VARNHOLT_ZORLA_AUTH_BASE_URL is http://localhost:1@example.invalid/api/auth" + rule, true},
        {"ftp://127.0.0.1/api/auth", api, "VARNHOLT_ZORLA_AUTH_BASE_URL is ftp://127.0.0.1/api/auth" + rule, true},
        {"\x1b[2Jhttp://a.invalid", api, "VARNHOLT_ZORLA_AUTH_BASE_URL is [2Jhttp://a.invalid" + rule, true},
        // From apiBaseUrl: an origin with "/api" names its sign-in service.
        {std::nullopt, "http://127.0.0.1:9/api/", "http://127.0.0.1:9/api/auth", false},
        {std::nullopt, "https://api.example.invalid/api", "https://api.example.invalid/api/auth", false},
        {std::nullopt, "http://api.example.invalid/api",
         "apiBaseUrl http://api.example.invalid/api gives the sign-in address http://api.example.invalid/api/auth" + rule,
         true},
        {std::nullopt, "http://eu.varnholt.com",
         "apiBaseUrl http://eu.varnholt.com gives the sign-in address http://eu.varnholt.com/api/auth" + rule, true},
        // An apiBaseUrl that names no sign-in service keeps the built-in one.
        {std::nullopt, "https://api.example.invalid/v1", built_in, false},
        {std::nullopt, "ftp://127.0.0.1/api", built_in, false},
        {"  ", api, built_in, false},
    };
    // The other sign-in base variable is unset for the whole loop, so only the variable under test
    // and apiBaseUrl decide each case.
    zorla::testing::ScopedEnv fallback("VARNHOLT_AUTH_BASE_URL", std::nullopt);
    for (const Case& c : cases) {
        // The variable is set for this iteration only, or unset when the case holds nullopt.
        zorla::testing::ScopedEnv base("VARNHOLT_ZORLA_AUTH_BASE_URL", c.variable);
        state::ZorlaConfig settings;
        settings.api_base_url = c.api_base_url;
        const Result<std::string> got = auth_base_url(settings);
        if (c.refused) {
            ASSERT_FALSE(got.ok()) << c.expected;
            EXPECT_EQ(got.error().to_string(), c.expected);
        } else {
            // On success the streamed text is still built, so the error is shown only when the
            // base was refused unexpectedly.
            ASSERT_TRUE(got.ok()) << c.expected << ": " << got.error().to_string();
            EXPECT_EQ(*got, c.expected);
        }
    }
}

// Both variables are set empty, so the --api-base-url flag alone picks the base. That base ends in
// /api on a remote host over plain http, so the tool prints nothing on stdout and exactly the rule
// on stderr.
TEST(BrowserLogin, ARefusedSignInBaseAsksNothingAndOpensNothing) {
    ZorlaProgram zorla;
    const auto login = zorla.run({"--api-base-url", "http://api.example.invalid/api", "login"},
                                 {{"VARNHOLT_ZORLA_AUTH_BASE_URL", ""}, {"VARNHOLT_AUTH_BASE_URL", ""}});
    EXPECT_EQ(login.exit_code, 1);
    EXPECT_EQ(login.out, "");
    EXPECT_EQ(login.err, "apiBaseUrl http://api.example.invalid/api gives the sign-in address "
                         "http://api.example.invalid/api/auth: a sign-in address must begin with https://, or with "
                         "http:// on this machine (127.0.0.1, localhost or [::1])\n");
}

}  // namespace
}  // namespace zorla::cli
