// What the two local services answer, byte for byte, to requests of every
// shape a real client sends (and some none should), and what real clients
// make of it: the daemon and the analytics service share the reader and the
// writer, so they are asked the same.

#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/bridge_process.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::http {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;

/// The bytes of an answer: the status line, the three headers, the body
/// (none for HEAD).
std::string answer(std::string_view status_line, std::string_view body, bool head_only = false) {
    // Builds the exact bytes a service sends: the status line, then Content-Type, Content-Length
    // and Connection: close in that order, then the body. For HEAD the length still counts the
    // body that is left out. For example, answer("HTTP/1.1 404 Not Found", k_not_found_body, true)
    // carries Content-Length 39 and ends at the blank line.
    return std::string(status_line) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (head_only ? "" : std::string(body));
}

// The message is spliced in without JSON escaping, so callers pass only text with no quotes or
// backslashes.
std::string refusal(std::string_view status_line, std::string_view message) {
    return answer(status_line, R"({"success":false,"message":")" + std::string(message) + R"("})");
}

// The interim answer has no headers: just the status line and the blank line.
const std::string k_continue_bytes = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string k_not_found_body = R"({"success":false,"message":"not found"})";
const std::string k_context_changed_body =
    R"({"success":false,"message":"The selected Zorla changed or cannot perform this operation. Reconnect with its current context."})";
// ZORLA_VERSION is pasted in as a string literal, so the expected health body changes with the
// build's version.
const std::string k_daemon_health = R"({"success":true,"message":"varnholt-zorla-daemon )" ZORLA_VERSION R"("})";
const std::string k_chunked = "Transfer-Encoding is not supported: send the body with Content-Length";
// The expected message for a body that is only "{".
const std::string k_unclosed_object = "parse JSON request body: EOF while parsing an object at line 1 column 1";
const std::string k_unclosed_object_body = R"({"success":false,"message":")" + k_unclosed_object + R"("})";

/// One service under test and the prefix of its failure lines.
struct Service {
    // The name also decides which expected column of a RawCase applies: "daemon" or anything else.
    std::string name;
    std::uint16_t port = 0;
    // Points into the fixture's optional processes and is used to read and wait on that process's
    // standard error.
    DaemonProcess* process = nullptr;
    // Each failure the service reports is written to its standard error after this prefix.
    std::string failure_prefix;
};

/// The daemon, signed in, and the analytics service on one state directory.
class BothServices : public ::testing::Test {
protected:
    // Both services run on one home directory and get --port 0, so their ports are read back once
    // they serve. The ownership fixture supplies the user config path and the signed-in
    // generation. The analytics health body is rebuilt from the record the service writes, because
    // its url, pid and startedAt exist only at run time. Its keys are listed in alphabetical
    // order, because the comparison is byte for byte.
    void SetUp() override {
        auto owner = testing::make_ownership_fixture(m_home);
        // A failed ASSERT in SetUp returns from it, and gtest then skips the test body.
        ASSERT_TRUE(owner.ok()) << owner.error().to_string();
        m_owner = std::move(*owner);
        const std::map<std::string, std::string> environment{
            {"VARNHOLT_USER_CONFIG_PATH", m_owner.user_config_path.string()}};
        m_daemon.emplace(m_home, std::vector<std::string>{"--port", "0"}, m_dir.path(), "daemon", environment);
        // The analytics service is named explicitly; the daemon uses the constructor's default
        // program.
        m_analytics.emplace("varnholt-zorla-analytics", m_home, std::vector<std::string>{"--port", "0"}, m_dir.path(),
                            "analytics", environment);
        // The daemon is waited on only after both processes are started, so they come up side by
        // side.
        const auto daemon_port = m_daemon->wait_until_serving();
        ASSERT_TRUE(daemon_port) << m_daemon->standard_error();
        const auto analytics_port = m_analytics->wait_until_analytics_serving();
        ASSERT_TRUE(analytics_port) << m_analytics->standard_error();
        // The pointers into the optionals stay valid because nothing re-emplaces them after this
        // point.
        m_services = {
            {"daemon", *daemon_port, &*m_daemon, "local Zorla API request failed: "},
            {"analytics", *analytics_port, &*m_analytics, "analytics API request failed: "},
        };
        // The analytics service is already serving by now, so its record is expected to exist.
        auto record = state::read_analytics_record(state::state_layout_for_root(m_home));
        ASSERT_TRUE(record.ok() && record->has_value());
        const records::AnalyticsRecord& analytics = **record;
        m_analytics_health = R"({"message":"varnholt-zorla-analytics )" + analytics.url + R"(","pid":)" +
                             std::to_string(analytics.pid) + R"(,"service":"varnholt-zorla-analytics","startedAt":")" +
                             analytics.started_at + R"(","stateDir":")" + m_home.string() +
                             R"(","success":true,"version":")" ZORLA_VERSION R"("})";
    }

    // Declared first, so the temporary directory exists before m_home is derived from it. Members
    // are destroyed in reverse order, so both processes are gone before it is removed.
    testing::TempDir m_dir;
    std::filesystem::path m_home = m_dir / "home";
    testing::OwnershipFixture m_owner;
    // Optional so the processes start only in SetUp, once the ownership fixture exists.
    std::optional<DaemonProcess> m_daemon;
    std::optional<DaemonProcess> m_analytics;
    std::vector<Service> m_services;
    // The expected /health body of the analytics service, filled in by SetUp.
    std::string m_analytics_health;
};

/// One raw request. `head` (with "{context}" standing for the signed-in
/// generation) goes first; with `expect_continue` the client then waits
/// for the interim answer before it sends `body`, else the body follows at
/// once. Then the client closes its sending side and reads to the end.
struct RawCase {
    // Printed through SCOPED_TRACE so a mismatch names its case.
    const char* name;
    // May hold "{context}", which exchange replaces once before sending.
    std::string head;
    std::string body;
    // When set, the body is held back until the service answers 100 Continue.
    bool expect_continue = false;
    /// The bytes each service answers, and the failure each reports (the
    /// text after its prefix; empty: none).
    std::string daemon;
    // Text after the daemon's failure prefix; empty means the daemon must write nothing to
    // standard error for this case.
    std::string daemon_failure;
    std::string analytics;
    // The same for the analytics service, which refuses some requests without logging them.
    std::string analytics_failure;
};

// Without expect_continue, the head and body go out in a single exchange. Otherwise the head is
// sent, and the client reads up to the first blank line. If that is exactly 100 Continue, the body
// follows and the rest is read. Anything else is taken as the final answer, and the client
// finishes without a body. In both cases the bytes received are returned whole, interim answer
// included.
std::string exchange(std::uint16_t port, const RawCase& c, const std::string& context) {
    std::string head = c.head;
    // 9 is the length of "{context}"; only the first occurrence is replaced.
    if (const auto at = head.find("{context}"); at != std::string::npos) head.replace(at, 9, context);
    if (!c.expect_continue) return testing::http_exchange(port, head + c.body).received;
    testing::SilentConnection connection(port);
    // A text that matches no expected answer, so the case fails with a readable cause.
    if (!connection.send(head)) return "(the head was not taken)";
    std::string received = connection.read_until("\r\n\r\n");
    if (received == k_continue_bytes) return received + connection.finish(c.body).received;
    // A final answer instead: the body is not sent.
    return received + connection.finish("").received;
}

TEST_F(BothServices, RawRequestsAndTheirExactAnswers) {
    // No blank line yet: each case adds its own headers and the terminator.
    const std::string json_head = "POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zorla-context: {context}\r\n";
    const std::string over_limit = "request too large";
    const std::string missing_prompt = "parse JSON request body: missing field `prompt` at line 1 column 2";
    // The analytics service answers 404 to daemon-only routes, so it never reaches their body
    // checks.
    const std::string not_found = answer("HTTP/1.1 404 Not Found", k_not_found_body);
    // Errors the shared reader finds (too large, chunked, two or folded Host headers, no request
    // line, head never ended) give the same bytes and log lines from both services. Route-level
    // answers differ: the analytics service gives 404 where the daemon gives 409 or reports a
    // parse error. A refusal that comes before the body, as with the 2000000-byte Expect case, is
    // sent instead of 100 Continue.
    const RawCase cases[] = {
        {"GET", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", false,
         answer("HTTP/1.1 200 OK", k_daemon_health), "", "analytics health", ""},
        {"HEAD of a path without HEAD", "HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n", "", false,
         answer("HTTP/1.1 404 Not Found", k_not_found_body, true), "",
         answer("HTTP/1.1 404 Not Found", k_not_found_body, true), ""},
        {"HEAD of a private path", "HEAD /queue HTTP/1.1\r\n\r\n", "", false,
         answer("HTTP/1.1 409 Conflict", k_context_changed_body, true), "",
         answer("HTTP/1.1 404 Not Found", k_not_found_body, true), ""},
        {"409", "GET /queue HTTP/1.1\r\n\r\n", "", false, answer("HTTP/1.1 409 Conflict", k_context_changed_body), "",
         not_found, ""},
        {"403", "POST /stop HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", "", false,
         refusal("HTTP/1.1 403 Forbidden", "cross-origin requests to the local daemon are not allowed"), "",
         refusal("HTTP/1.1 403 Forbidden", "cross-origin requests to the local daemon are not allowed"), ""},
        {"Expect 100-continue", json_head + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n", "{}", true,
         k_continue_bytes + refusal("HTTP/1.1 400 Bad Request", missing_prompt), missing_prompt,
         k_continue_bytes + not_found, ""},
        {"Expect 100-continue for a body over the limit",
         "POST /auth/login HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n", "", true,
         refusal("HTTP/1.1 413 Content Too Large", over_limit), over_limit,
         refusal("HTTP/1.1 413 Content Too Large", over_limit), over_limit},
        {"chunked", "POST /auth/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "13\r\n{\"email\":\"a@b.test\"}\r\n0\r\n\r\n", false, refusal("HTTP/1.1 411 Length Required", k_chunked),
         k_chunked, refusal("HTTP/1.1 411 Length Required", k_chunked), k_chunked},
        {"chunked with a length",
         "POST /auth/login HTTP/1.1\r\nContent-Length: 27\r\nTransfer-Encoding: chunked\r\n\r\n",
         "13\r\n{\"email\":\"a@b.test\"}\r\n0\r\n\r\n", false, refusal("HTTP/1.1 411 Length Required", k_chunked),
         k_chunked, refusal("HTTP/1.1 411 Length Required", k_chunked), k_chunked},
        {"over the limit", "POST /auth/login HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", std::string(2000000, 'a'),
         false, refusal("HTTP/1.1 413 Content Too Large", over_limit), over_limit,
         refusal("HTTP/1.1 413 Content Too Large", over_limit), over_limit},
        {"invalid JSON", "POST /auth/login HTTP/1.1\r\nContent-Length: 1\r\n\r\n", "{", false,
         refusal("HTTP/1.1 400 Bad Request", k_unclosed_object), k_unclosed_object, not_found, ""},
        {"missing prompt", json_head + "Content-Length: 2\r\n\r\n", "{}", false,
         refusal("HTTP/1.1 400 Bad Request", missing_prompt), missing_prompt, not_found, ""},
        {"two Host headers", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "", false,
         refusal("HTTP/1.1 400 Bad Request", "more than one Host header"), "more than one Host header",
         refusal("HTTP/1.1 400 Bad Request", "more than one Host header"), "more than one Host header"},
        {"folded Host", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n evil.example\r\n\r\n", "", false,
         refusal("HTTP/1.1 400 Bad Request", "folded Host header"), "folded Host header",
         refusal("HTTP/1.1 400 Bad Request", "folded Host header"), "folded Host header"},
        {"no request line", "\r\n\r\n", "", false, refusal("HTTP/1.1 400 Bad Request", "missing request line"),
         "missing request line", refusal("HTTP/1.1 400 Bad Request", "missing request line"), "missing request line"},
        {"head never ended", "GET /health HTTP/1.1\r\n", "", false,
         refusal("HTTP/1.1 400 Bad Request", "invalid HTTP request"), "invalid HTTP request",
         refusal("HTTP/1.1 400 Bad Request", "invalid HTTP request"), "invalid HTTP request"},
    };
    // Standard error grows over the whole life of each process, so the expected log is built up
    // case by case.
    for (const Service& service : m_services) {
        SCOPED_TRACE(service.name);
        std::string failures;
        for (const RawCase& c : cases) {
            SCOPED_TRACE(c.name);
            const bool daemon = service.name == "daemon";
            std::string expected = daemon ? c.daemon : c.analytics;
            // A placeholder column, because the analytics health body is known only after SetUp.
            if (expected == "analytics health") expected = answer("HTTP/1.1 200 OK", m_analytics_health);
            // The signed-in generation stands in for {context}, so the daemon's context check
            // passes and the body is read.
            EXPECT_EQ(exchange(service.port, c, m_owner.generation), expected);
            const std::string& failure = daemon ? c.daemon_failure : c.analytics_failure;
            // A case with no failure adds nothing, so the equality below also proves that no line
            // was written for it.
            if (!failure.empty()) failures += service.failure_prefix + failure + "\n";
            // The line is written once the connection is done with.
            EXPECT_TRUE(service.process->wait_for_error_bytes(failures.size()));
            // Exact equality, so an extra or reordered line also fails the case.
            EXPECT_EQ(service.process->standard_error(), failures);
        }
    }
}

/// Runs curl with `arguments`: its exit status, standard output and error.
testing::ProcessResult curl(std::vector<std::string> arguments) {
    // Silent mode hides the progress meter but still reports errors, and each call is capped at 20
    // seconds.
    arguments.insert(arguments.begin(), {"curl", "--silent", "--show-error", "--max-time", "20"});
    // Emptying http_proxy and setting no_proxy to "*" keeps any proxy setting in the environment
    // from carrying loopback requests.
    return testing::run_program(arguments, {}, {{"http_proxy", ""}, {"no_proxy", "*"}});
}

TEST_F(BothServices, Curl) {
    for (const Service& service : m_services) {
        SCOPED_TRACE(service.name);
        const std::string base = "http://127.0.0.1:" + std::to_string(service.port);

        // With --head, curl prints the answer's head on standard output, so it must equal the HEAD
        // form of the answer, Content-Length included.
        const auto head = curl({"--head", base + "/health"});
        EXPECT_EQ(head.exit_code, 0) << head.err;
        EXPECT_EQ(head.out, answer("HTTP/1.1 404 Not Found", k_not_found_body, true));

        // curl asks for 100 Continue and waits for it (a second at most by
        // itself: here for as long as the test runs) before its body.
        const auto expect = curl({"--verbose", "--expect100-timeout", "60", "--header", "Expect: 100-continue",
                                  "--data-binary", "{", base + "/auth/login"});
        // The body "{" reaches the daemon as a parse error and the analytics service as an unknown
        // route.
        EXPECT_EQ(expect.exit_code, 0) << expect.err;
        // --verbose writes the lines it receives to standard error, each marked with "< ".
        EXPECT_NE(expect.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << expect.err;
        EXPECT_EQ(expect.out, service.name == "daemon" ? k_unclosed_object_body : k_not_found_body);

        // Setting this header makes curl send the body chunked, and --write-out appends a space
        // and the status code after the body.
        const auto chunked = curl({"--header", "Transfer-Encoding: chunked", "--data-binary",
                                   R"({"email":"a@b.test"})", "--write-out", " %{http_code}", base + "/auth/login"});
        EXPECT_EQ(chunked.exit_code, 0) << chunked.err;
        EXPECT_EQ(chunked.out, R"({"success":false,"message":")" + k_chunked + R"("} 411)");
    }
}

/// What a client script prints for one answer.
std::string client_line(std::string_view name, std::string_view status, std::string_view body, bool head_only = false) {
    // Mirrors the line each client script prints: name, status code and reason, the Content-Length
    // header value, and the body in quotes. For HEAD the length is the full body size while the
    // body shown is empty.
    return std::string(name) + ": " + std::string(status) + " length " + std::to_string(body.size()) + " body \"" +
           (head_only ? "" : std::string(body)) + "\"\n";
}

/// The lines of a client script's HEAD of /health, its body with Expect:
/// 100-continue ("{") and its chunked body, each to POST /auth/login.
std::string head_expect_and_chunked_lines(const std::string& service) {
    // The expect line differs between services, for the same reason as in the Curl test.
    const bool daemon = service == "daemon";
    return client_line("head", "404 Not Found", k_not_found_body, true) +
           client_line("expect", daemon ? "400 Bad Request" : "404 Not Found",
                       daemon ? k_unclosed_object_body : k_not_found_body) +
           client_line("chunked", "411 Length Required", R"({"success":false,"message":")" + k_chunked + R"("})");
}

/// Node's own HTTP client: a HEAD, a body sent on "continue", and a chunked
/// body; then Node's fetch: a HEAD and a chunked body. One line per request.
constexpr const char* k_node_client = R"(
const http = require('http');
const port = Number(process.argv[2]);
function ask(name, options, send) {
  return new Promise((done) => {
    const request = http.request({host: '127.0.0.1', port, agent: false, ...options}, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => {
        console.log(`${name}: ${response.statusCode} ${response.statusMessage} ` +
                    `length ${response.headers['content-length']} body "${body}"`);
        done();
      });
    });
    request.setTimeout(20000, () => { console.log(`${name}: timed out`); request.destroy(); });
    request.on('error', (error) => { console.log(`${name}: ${error.message}`); done(); });
    send(request);
  });
}
async function fetched(name, url, options) {
  try {
    const response = await fetch(url, {signal: AbortSignal.timeout(20000), ...options});
    const body = await response.text();
    console.log(`${name}: ${response.status} ${response.statusText} ` +
                `length ${response.headers.get('content-length')} body "${body}"`);
  } catch (error) {
    console.log(`${name}: ${error.cause ? error.cause.message : error.message}`);
  }
}
(async () => {
  await ask('head', {method: 'HEAD', path: '/health'}, (request) => request.end());
  const body = '{';
  await ask('expect', {method: 'POST', path: '/auth/login',
                       headers: {'Expect': '100-continue', 'Content-Length': body.length}},
            (request) => request.on('continue', () => request.end(body)));
  await ask('chunked', {method: 'POST', path: '/auth/login'}, (request) => {
    request.write('{"email":');
    request.end('"a@b.test"}');
  });
  // fetch refuses an Expect header of its own accord; a body from a stream
  // goes chunked.
  const base = `http://127.0.0.1:${port}`;
  await fetched('fetch head', `${base}/health`, {method: 'HEAD'});
  const stream = new ReadableStream({
    start(controller) {
      controller.enqueue(new TextEncoder().encode('{"email":"a@b.test"}'));
      controller.close();
    },
  });
  await fetched('fetch chunked', `${base}/auth/login`, {method: 'POST', body: stream, duplex: 'half'});
})();
)";

TEST_F(BothServices, NodeHttpClient) {
    // The script is written into the test's temporary directory and run once per service, with the
    // port as its only argument.
    const auto script = m_dir / "client.js";
    testing::write_file(script, k_node_client);
    for (const Service& service : m_services) {
        SCOPED_TRACE(service.name);
        const auto run = testing::run_program({testing::node_program(), script.string(), std::to_string(service.port)});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Five lines in order: Node's http module, then fetch's HEAD and its chunked stream body.
        EXPECT_EQ(run.out, head_expect_and_chunked_lines(service.name) +
                               client_line("fetch head", "404 Not Found", k_not_found_body, true) +
                               client_line("fetch chunked", "411 Length Required",
                                           R"({"success":false,"message":")" + k_chunked + R"("})"));
    }
}

/// Python's own HTTP client: a HEAD, a body with Expect: 100-continue
/// (sent at once: the client skips an interim answer) and a chunked body;
/// then the same three through urllib.
constexpr const char* k_python_client = R"(
import http.client, sys, urllib.error, urllib.request
port = int(sys.argv[1])
def ask(name, method, path, body=None, headers={}, **options):
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
    try:
        connection.request(method, path, body=body, headers=headers, **options)
        response = connection.getresponse()
        body = response.read().decode()
        print(f'{name}: {response.status} {response.reason} length {response.getheader("Content-Length")} body "{body}"')
    except Exception as error:
        print(f'{name}: {error!r}')
    finally:
        connection.close()
ask('head', 'HEAD', '/health')
ask('expect', 'POST', '/auth/login', body=b'{', headers={'Expect': '100-continue'})
ask('chunked', 'POST', '/auth/login', body=iter([b'{"email":', b'"a@b.test"}']), encode_chunked=True)
def fetch(name, method, path, data=None, headers={}):
    request = urllib.request.Request(f'http://127.0.0.1:{port}{path}', data=data, headers=headers, method=method)
    try:
        response = urllib.request.urlopen(request, timeout=20)
    except urllib.error.HTTPError as refusal:
        response = refusal
    except Exception as error:
        print(f'{name}: {error!r}')
        return
    with response:
        body = response.read().decode()
        print(f'{name}: {response.status} {response.reason} length {response.headers["Content-Length"]} body "{body}"')
fetch('urllib head', 'HEAD', '/health')
fetch('urllib expect', 'POST', '/auth/login', data=b'{', headers={'Expect': '100-continue'})
fetch('urllib chunked', 'POST', '/auth/login', data=iter([b'{"email":', b'"a@b.test"}']))
)";

/// The same three requests through urllib, which sends its body with the
/// head and its chunked body unasked.
std::string urllib_lines(const std::string& service) {
    // Prefixes each expected line with "urllib ", so "head: ..." becomes "urllib head: ..." as the
    // script names it. urllib's answers are expected to match http.client's exactly.
    std::string lines;
    std::istringstream plain(head_expect_and_chunked_lines(service));
    for (std::string line; std::getline(plain, line);) lines += "urllib " + line + "\n";
    return lines;
}

TEST_F(BothServices, PythonHttpClient) {
    // python3 -c pass only checks that the interpreter runs, so its absence skips the test rather
    // than failing it.
    if (testing::run_program({"python3", "-c", "pass"}).exit_code != 0) GTEST_SKIP() << "python3 is not installed";
    const auto script = m_dir / "client.py";
    testing::write_file(script, k_python_client);
    for (const Service& service : m_services) {
        SCOPED_TRACE(service.name);
        const auto run = testing::run_program({"python3", script.string(), std::to_string(service.port)});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Three lines from http.client, then the same three again from urllib.
        EXPECT_EQ(run.out, head_expect_and_chunked_lines(service.name) + urllib_lines(service.name));
    }
}

}  // namespace
}  // namespace zorla::http
