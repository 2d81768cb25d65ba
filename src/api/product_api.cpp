/*
 * Sends requests to the remote product API one at a time under a process-wide ticket lock. It
 * follows redirects itself and remembers which endpoints the server refused as unsupported.
 * `build_api_client` fingerprints the settings and attaches the shared `UnsupportedEndpoints`
 * memo. `send_api_request` takes a `Turn`, expires and queries the memo, then loops over hops
 * built by `send_hop`, dropping credentials once a hop leaves the API origin. The memo's entries
 * are touched only while the turn is held, and the turn is given back on every return. A request
 * ends as an `ApiAnswer`, an `ApiUnsupported` (remembered for 404, 405 and 501), an
 * `ApiNotConfigured` or an error.
 */
#include "api/product_api.hpp"

#include "util/url.hpp"

namespace zorla::api {

namespace {

bool starts_with_http_scheme(std::string_view text) {
    return (text.size() >= 7 && text.starts_with("http://")) || (text.size() >= 8 && text.starts_with("https://"));
}

// With the 4 MiB limit this reads "HTTP response body exceeds 4194304 bytes".
std::string body_limit_text() { return "HTTP response body exceeds " + std::to_string(k_api_answer_limit) + " bytes"; }

std::string head_limit_text() { return "HTTP response head exceeds " + std::to_string(k_api_answer_limit) + " bytes"; }

/// Holds the memo's turn for one request.
class Turn {
public:
    // The constructor blocks until this request's ticket is served, and the destructor passes the
    // turn on. This releases the lock on every return path of `send_api_request`, and the deleted
    // copy operations keep one ticket from being released twice.
    explicit Turn(UnsupportedEndpoints& memo) : m_memo(memo) { m_memo.lock(); }
    ~Turn() { m_memo.unlock(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    UnsupportedEndpoints& m_memo;
};

/// One hop of a request. Redirects are this client's to follow, so the
/// library only reports them.
Result<platform::HttpResponse> send_hop(platform::HttpClient& http, const ApiRequest& request,
                                        std::chrono::milliseconds timeout) {
    platform::HttpRequest hop;
    hop.method = request.method;
    hop.url = request.url;
    if (request.body) {
        hop.body = *request.body;
        hop.headers.emplace_back("Content-Type", "application/json");
    }
    // The content type goes in before the caller's headers, so a caller header of the same name is
    // sent after it rather than replacing it.
    hop.headers.insert(hop.headers.end(), request.headers.begin(), request.headers.end());
    // Proxies come from the environment only; the configuration's
    // `proxyUrl` is not applied to this client.
    platform::HttpOptions options;
    options.total_timeout = timeout;
    // The library returns the 3xx answer with its target in `redirect_url` instead of following
    // it, so credentials can be decided per hop.
    options.redirects = platform::HttpRedirects::report;
    options.body_limit = k_api_answer_limit;
    // An over-long head and an over-long body both come back as a `too_large` failure;
    // `send_api_request` tells them apart by `head_complete`.
    options.head_limit = k_api_answer_limit;
    return http.send(hop, options);
}

bool same_origin_text(const std::optional<util::Url>& base, std::string_view address) {
    // Without a parsable base URL no address counts as same-origin, so no hop gets credentials.
    if (!base) return false;
    auto parsed = util::parse_url(address);
    return parsed.ok() && util::same_origin(*base, *parsed);
}

}  // namespace

UnsupportedEndpoints::UnsupportedEndpoints(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

std::shared_ptr<UnsupportedEndpoints> UnsupportedEndpoints::process_wide() {
    // A function-local static is initialised once even under concurrent first calls, and every
    // client shares it until the process ends.
    static const std::shared_ptr<UnsupportedEndpoints> memo = std::make_shared<UnsupportedEndpoints>();
    return memo;
}

void UnsupportedEndpoints::lock() {
    std::unique_lock guard(m_turn_mutex);
    // Ticket lock: each caller draws the next number and waits until `m_serving` reaches it. For
    // example, with tickets 0, 1 and 2, the holder of 1 proceeds only after the unlock of 0 raises
    // `m_serving` to 1.
    const std::uint64_t ticket = m_next_ticket++;
    m_turn_changed.wait(guard, [&] { return m_serving == ticket; });
}

void UnsupportedEndpoints::unlock() {
    {
        std::lock_guard guard(m_turn_mutex);
        ++m_serving;
    }
    // Every waiter is woken because only the one whose ticket now equals `m_serving` may go on.
    // Waking a single arbitrary waiter could leave the right one asleep and stall the queue.
    m_turn_changed.notify_all();
}

void UnsupportedEndpoints::expire() {
    const Clock::time_point now = m_now();
    std::erase_if(m_entries, [&](const auto& entry) {
        // The age is truncated to whole seconds: an entry 3599.9 s old is kept, one 3600.0 s old
        // is dropped.
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.at) >= k_unsupported_memo_lifetime;
    });
}

std::optional<std::uint16_t> UnsupportedEndpoints::find(std::string_view endpoint,
                                                        const util::Sha256Digest& fingerprint) const {
    // The key is exact, so after any fingerprinted setting changes, older refusals no longer
    // match.
    const auto found = m_entries.find({std::string(endpoint), fingerprint});
    if (found == m_entries.end()) return std::nullopt;
    return found->second.status;
}

void UnsupportedEndpoints::remember(std::string_view endpoint, const util::Sha256Digest& fingerprint,
                                   std::uint16_t status) {
    // Replacing an existing key also restarts its hour.
    m_entries[{std::string(endpoint), fingerprint}] = Entry{m_now(), status};
}

util::Sha256Digest settings_fingerprint(const state::ZorlaConfig& config, std::string_view device_id) {
    util::Sha256 hash;
    const auto feed = [&](std::string_view text) {
        // Each field is preceded by its length as 8 bytes, least significant first, so ("ab","c")
        // and ("a","bc") hash differently.
        std::uint64_t length = text.size();
        char bytes[8];
        for (char& byte : bytes) {
            byte = static_cast<char>(length & 0xFF);
            length >>= 8;
        }
        hash.update(std::string_view(bytes, sizeof bytes));
        hash.update(text);
    };
    feed(config.api_base_url);
    // An absent setting and an empty one feed the same bytes and so give the same fingerprint.
    feed(config.api_auth_token.value_or(""));
    feed(config.company_secret.value_or(""));
    feed(config.account_email.value_or(""));
    feed(device_id);
    return hash.finish();
}

Result<ApiClient> build_api_client(const state::ZorlaConfig& config, std::string device_id) {
    auto http = platform::HttpClient::create();
    if (!http) return std::move(http).error().context("build daemon HTTP client");
    ApiClient client(std::move(*http));
    // The fingerprint reads `device_id` before it is moved into the client below.
    client.m_fingerprint = settings_fingerprint(config, device_id);
    client.m_config = config;
    client.m_device_id = std::move(device_id);
    client.m_memo = UnsupportedEndpoints::process_wide();
    return client;
}

bool api_base_url_is_http(const state::ZorlaConfig& config) { return starts_with_http_scheme(config.api_base_url); }

std::string build_remote_api_url(const state::ZorlaConfig& config, std::string_view path) {
    // A full address passes through untouched, so callers may hand in an absolute URL.
    if (starts_with_http_scheme(path)) return std::string(path);
    std::string_view base = config.api_base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

std::string encode_query_value(std::string_view value) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            // The high and low nibble each index one hex digit: a space (0x20) becomes "%20", and
            // the UTF-8 bytes 0xC3 0xA9 become "%C3%A9".
            encoded += k_hex[byte >> 4];
            encoded += k_hex[byte & 0x0F];
        }
    }
    return encoded;
}

ApiRequest add_remote_auth_headers(const state::ZorlaConfig& config, ApiRequest request) {
    // Each credential is added only when set, even if its value is empty.
    if (config.api_auth_token) request.headers.emplace_back("Authorization", "Bearer " + *config.api_auth_token);
    if (config.company_secret) request.headers.emplace_back("x-varnholt-company-secret", *config.company_secret);
    return request;
}

Result<ApiOutcome> send_api_request(ApiClient& client, std::string_view endpoint, ApiRequest request) {
    // Checked before the turn is taken, so an unconfigured client neither queues nor sends.
    if (!api_base_url_is_http(client.m_config)) return ApiOutcome{ApiNotConfigured{}};
    if (!client.m_memo) return Error::message("HTTP client library unavailable").context("build daemon HTTP client");
    const std::string request_context = "request " + std::string(endpoint);
    // The deadline is fixed before waiting for the turn, so time spent queued counts against the
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + client.m_timeout;

    Turn turn(*client.m_memo);
    // Expiring first keeps an entry an hour or more old from answering the lookup.
    client.m_memo->expire();
    if (const auto status = client.m_memo->find(endpoint, client.m_fingerprint)) {
        return ApiOutcome{ApiUnsupported{*status}};
    }

    std::optional<util::Url> api_origin;
    if (auto parsed = util::parse_url(client.m_config.api_base_url); parsed.ok()) api_origin = std::move(*parsed);
    // Once a hop has left the API origin, the credentials stay behind for
    // the rest of the request, wherever it is sent next.
    bool credentials_allowed = true;
    for (int redirects = 0;; ++redirects) {
        // Once false it stays false, because `&&` skips the origin check. For example, API origin
        // A redirecting to B and back to A still sends the hop to A without credentials.
        credentials_allowed = credentials_allowed && same_origin_text(api_origin, request.url);
        // Credentials go onto a per-hop copy; `request` itself never holds them, so a redirect
        // cannot carry them along.
        ApiRequest hop_request = credentials_allowed ? add_remote_auth_headers(client.m_config, request) : request;
        // Each hop gets only the budget that remains, so all hops together stay within the one
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error::message("Operation timed out").context(request_context);
        auto sent = send_hop(client.m_http, hop_request, left);
        if (!sent) return std::move(sent).error().context(request_context);
        platform::HttpResponse& hop = *sent;
        // A failed head is fatal. A body over the limit with a complete head instead becomes
        // `body_error` below.
        const bool head_too_large = hop.failure && hop.failure->kind() == ErrorKind::too_large && !hop.head_complete;
        if (head_too_large) return Error::message(head_limit_text()).context(request_context);
        // Status 0 means no answer head was received; the library's failure is used when it gave
        // one.
        if (hop.status == 0) {
            return (hop.failure ? std::move(*hop.failure) : Error::message("no HTTP answer")).context(request_context);
        }
        const std::uint16_t status = hop.status;
        // After `k_api_max_redirects` followed hops, or for a target that is not http(s), the 3xx
        // falls through and fails as a non-2xx status.
        if (hop.redirect_url && redirects < k_api_max_redirects) {
            auto target = util::parse_url(*hop.redirect_url);
            if (target.ok() && (target->scheme == "http" || target->scheme == "https")) {
                // For example, a POST answered with 302 continues as a GET without body; 307 and
                // 308 keep method and body, and GET or HEAD is never changed.
                if (status != 307 && status != 308 && request.method != "GET" && request.method != "HEAD") {
                    request.method = "GET";
                    request.body.reset();
                }
                // The next iteration re-checks the new address against the API origin.
                request.url = *hop.redirect_url;
                continue;
            }
        }
        if (status == 404 || status == 405 || status == 501) {
            // The memo is keyed by `endpoint`, not by the address, so query values and redirects
            // do not split its entries.
            client.m_memo->remember(endpoint, client.m_fingerprint, status);
            return ApiOutcome{ApiUnsupported{status}};
        }
        if (status < 200 || status > 299) {
            return Error::message(request_context + " failed with HTTP " + std::to_string(status));
        }
        ApiAnswer answer;
        answer.status = status;
        answer.headers = std::move(hop.headers);
        // This is the address of the last hop, after any redirects.
        answer.url = request.url;
        answer.body = std::move(hop.body);
        // An over-long body gets the fixed limit text; any other failure is kept as is. Either one
        // surfaces only through `read_api_response_body`.
        if (hop.failure && hop.failure->kind() == ErrorKind::too_large) {
            answer.body_error = Error::message(body_limit_text());
        } else {
            answer.body_error = std::move(hop.failure);
        }
        return ApiOutcome{std::move(answer)};
    }
}

Result<std::string> read_api_response_body(ApiAnswer answer) {
    // A body error wins even though a partial body may be present.
    if (answer.body_error) return std::move(*answer.body_error);
    return std::move(answer.body);
}

}  // namespace zorla::api
