#pragma once

// The client of the product's remote API (device registration, feature
// flags, pings, telemetry).
//
// A client is built anew for every remote request or sub-step and dropped
// after it; it owns one handle of the HTTP client library, reused for the
// hops of one request. The only state that outlives a request is the
// process-wide memo of endpoints the server refused as unsupported (404,
// 405, 501), kept one hour per (endpoint, settings fingerprint).
//
// Every request of the process is sent one at a time, in the order the
// callers asked, under the memo's lock. The lock is a blocking first-come
// first-served lock and `send_api_request` blocks its thread for up to the
// request time-out: inside the daemon call it only from the pool for
// blocking work, never on a runtime task. The turn is held until the whole
// answer, body included, has arrived (the library receives both in one
// call), which the time-out still bounds.
//
// Transport: a total time-out of 10 seconds per request (every hop, the
// answer head and the body together); proxies from the environment only
// (`http_proxy`, `https_proxy`, `no_proxy`, ...; the configuration's
// `proxyUrl` is not applied here); the system's CA store; http and https
// only.
//
// Credentials (`Authorization: Bearer`, `x-varnholt-company-secret`) only
// ever go to the origin of the configured `apiBaseUrl`. Redirects (301,
// 302, 303, 307, 308; at most 10) are followed by this client rather than
// by the library, so that a hop to another origin goes out without them,
// and so does every later hop of that request. 301, 302 and 303 turn a
// POST into a GET without body, as browsers do.
//
// Answer bodies are held in memory up to `k_api_answer_limit` bytes; a
// larger one makes `read_api_response_body` fail with
// "HTTP response body exceeds 4194304 bytes".
//
// Errors, outermost first:
//   "build daemon HTTP client: <cause>"          the library cannot be loaded or a handle made
//   "request {endpoint}: <client's description>" no connection, time-out, refused address or header
//   "request {endpoint} failed with HTTP {status}" any status that is not 2xx, 404, 405 or 501

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http_client.hpp"
#include "state/config.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

namespace zorla::api {

/// Total time one request may take, every hop and the body included.
inline constexpr std::chrono::milliseconds k_api_request_timeout{10000};
/// How long a refusal as unsupported is remembered.
inline constexpr std::chrono::seconds k_unsupported_memo_lifetime{3600};
/// The largest answer body held in memory; the API answers with small JSON
/// documents, and a peer that streams without end must not make the
/// daemon's memory grow without end.
inline constexpr std::size_t k_api_answer_limit = 4 * 1024 * 1024;
/// Redirect hops followed for one request.
inline constexpr int k_api_max_redirects = 10;

inline constexpr std::string_view k_endpoint_device_register = "/v1/zorla/devices/register";
inline constexpr std::string_view k_endpoint_feature_flags = "/v1/zorla/feature-flags";
inline constexpr std::string_view k_endpoint_pings = "/v1/zorla/pings";
inline constexpr std::string_view k_endpoint_telemetry = "/v1/zorla/telemetry";

/// The process-wide memo of endpoints refused as unsupported, and the lock
/// every request of the process is sent under.
///
/// The lock is fair: callers get it in the order they asked. `m_entries`
/// and the clock reads are only touched while it is held.
class UnsupportedEndpoints {
public:
    using Clock = std::chrono::steady_clock;

    /// `now` reads the monotonic clock; tests pass one of their own.
    explicit UnsupportedEndpoints(std::function<Clock::time_point()> now = &Clock::now);

    /// The process's memo, created on first use and kept until the end.
    static std::shared_ptr<UnsupportedEndpoints> process_wide();

    /// Blocks until it is the caller's turn. REQUIRES: not already held by
    /// this thread.
    void lock();
    void unlock();

    // REQUIRES: the lock is held by the caller.
    /// Drops every entry 3600 whole seconds old or older.
    void expire();
    /// The stored status for the key, if any.
    std::optional<std::uint16_t> find(std::string_view endpoint, const util::Sha256Digest& fingerprint) const;
    /// Stores (or replaces) the key with the current time and `status`.
    void remember(std::string_view endpoint, const util::Sha256Digest& fingerprint, std::uint16_t status);

private:
    struct Entry {
        Clock::time_point at;
        std::uint16_t status = 0;
    };

    std::function<Clock::time_point()> m_now;
    std::mutex m_turn_mutex;
    std::condition_variable m_turn_changed;
    std::uint64_t m_next_ticket = 0;  // guarded by m_turn_mutex
    std::uint64_t m_serving = 0;      // guarded by m_turn_mutex
    std::map<std::pair<std::string, util::Sha256Digest>, Entry> m_entries;  // guarded by the turn
};

/// One header of a request or an answer, as sent or received.
using HttpHeader = platform::HttpHeader;

/// A request as its caller prepares it.
struct ApiRequest {
    /// Upper case ("GET", "POST").
    std::string method;
    /// The address, from `build_remote_api_url`.
    std::string url;
    /// Compact JSON; sent with `Content-Type: application/json`.
    std::optional<std::string> body;
    /// Extra headers; `add_remote_auth_headers` puts the credentials here.
    std::vector<HttpHeader> headers;
};

/// A 2xx answer. The body has been received already; read it with
/// `read_api_response_body`.
struct ApiAnswer {
    std::uint16_t status = 0;
    /// Headers of the final answer, in order received.
    std::vector<HttpHeader> headers;
    /// The address that gave this answer (after any redirects).
    std::string url;

    std::string body;
    /// Why the body could not be received whole, when it could not.
    std::optional<Error> body_error;
};

struct ApiUnsupported {
    std::uint16_t status = 0;
};

struct ApiNotConfigured {};

/// What a request that did not fail came to.
using ApiOutcome = std::variant<ApiAnswer, ApiUnsupported, ApiNotConfigured>;

/// A client for one remote request or sub-step. Move-only; owned by one
/// caller.
class ApiClient {
public:
    ApiClient(ApiClient&&) noexcept = default;
    ApiClient& operator=(ApiClient&&) noexcept = default;
    ~ApiClient() = default;

    const state::ZorlaConfig& config() const { return m_config; }
    const std::string& device_id() const { return m_device_id; }
    const util::Sha256Digest& fingerprint() const { return m_fingerprint; }
    const std::shared_ptr<UnsupportedEndpoints>& memo() const { return m_memo; }

    /// For tests: another memo (to control its clock) or a shorter time-out.
    void set_memo(std::shared_ptr<UnsupportedEndpoints> memo) { m_memo = std::move(memo); }
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    explicit ApiClient(platform::HttpClient http) : m_http(std::move(http)) {}

    friend Result<ApiClient> build_api_client(const state::ZorlaConfig& config, std::string device_id);
    friend Result<ApiOutcome> send_api_request(ApiClient& client, std::string_view endpoint, ApiRequest request);

    state::ZorlaConfig m_config;
    std::string m_device_id;
    util::Sha256Digest m_fingerprint{};
    std::shared_ptr<UnsupportedEndpoints> m_memo;
    std::chrono::milliseconds m_timeout = k_api_request_timeout;
    platform::HttpClient m_http;
};

/// SHA-256 over `apiBaseUrl`, `apiAuthToken`, `companySecret`,
/// `accountEmail` and the device id, each as its byte length (unsigned
/// 64-bit little-endian) followed by its bytes; an absent setting counts as
/// the empty text.
util::Sha256Digest settings_fingerprint(const state::ZorlaConfig& config, std::string_view device_id);

/// Builds a client: the fingerprint, a handle of the HTTP client library,
/// a share of the process-wide memo. No network traffic. Fails only when
/// the library cannot be loaded or gives no handle, with the context
/// "build daemon HTTP client".
Result<ApiClient> build_api_client(const state::ZorlaConfig& config, std::string device_id);

/// Whether `apiBaseUrl` begins with "http://" or "https://" (exact,
/// case-sensitive).
bool api_base_url_is_http(const state::ZorlaConfig& config);

/// `path` unchanged when it begins with "http://" or "https://"; otherwise
/// `apiBaseUrl` without its trailing "/"s followed by `path`. Nothing is
/// encoded or checked: put query values through `encode_query_value`.
std::string build_remote_api_url(const state::ZorlaConfig& config, std::string_view path);

/// Percent-encodes every byte except ASCII letters, digits, "-", ".", "_"
/// and "~", for a value of a query string.
std::string encode_query_value(std::string_view value);

/// Adds `Authorization: Bearer <apiAuthToken>` when the token is set, then
/// `x-varnholt-company-secret: <companySecret>` when the secret is set
/// (empty values are still sent). `send_api_request` calls it, and strips
/// the result again from any hop that leaves the API origin.
ApiRequest add_remote_auth_headers(const state::ZorlaConfig& config, ApiRequest request);

/// Sends `request` under `endpoint` (the fixed path without query that
/// keys the memo), with the credentials added:
/// - `apiBaseUrl` not http(s): NotConfigured at once, no lock, no traffic;
/// - a refusal for the same (endpoint, fingerprint) less than 3600 s ago:
///   Unsupported with its status, no traffic;
/// - 2xx: an answer; 404, 405, 501: Unsupported, remembered;
/// - anything else: an error (see the file comment).
/// Blocks for at most the client's time-out plus the wait for the lock.
Result<ApiOutcome> send_api_request(ApiClient& client, std::string_view endpoint, ApiRequest request);

/// The body of an answer, or why it could not be received whole.
Result<std::string> read_api_response_body(ApiAnswer answer);

}  // namespace zorla::api
