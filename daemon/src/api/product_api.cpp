/*
 * Sends API requests through a libcurl easy handle one hop at a time and follows redirects itself,
 * so credential headers are added only while a hop's URL shares the origin of the configured base
 * URL. send_api_request drives the loop. It takes a ticket-ordered turn on a process-wide memo of
 * unsupported endpoints and answers from that memo when it holds a fresh 404, 405 or 501 for the
 * same endpoint and settings fingerprint. Otherwise it calls send_hop for each hop under one
 * overall deadline. The header and body callbacks fill a Received record, each capped at
 * k_api_answer_limit bytes. An oversized head fails the request, while an oversized or broken body
 * comes back inside the answer as body_error, which read_api_response_body turns into an error.
 */
#include "api/product_api.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "platform/curl_library.hpp"
#include "util/url.hpp"

namespace zorla::api {

namespace {

bool starts_with_http_scheme(std::string_view text) {
    return (text.size() >= 7 && text.starts_with("http://")) || (text.size() >= 8 && text.starts_with("https://"));
}

std::string body_limit_text() { return "HTTP response body exceeds " + std::to_string(k_api_answer_limit) + " bytes"; }

std::string head_limit_text() { return "HTTP response head exceeds " + std::to_string(k_api_answer_limit) + " bytes"; }

/// What one hop received.
struct Received {
    std::string body;
    // Set by on_body when a chunk would push the body past the limit; the body then holds only the
    // chunks stored before that one.
    bool body_over_limit = false;
    std::vector<HttpHeader> headers;
    // Counts every header line of the hop, including status lines of interim answers, so the limit
    // covers all heads together even though `headers` keeps only the last.
    std::size_t head_bytes = 0;
    bool head_over_limit = false;
};

// The limit test subtracts from the limit instead of adding to the size, so it cannot overflow,
// and body.size() never exceeds k_api_answer_limit. With a limit of 10 and 8 bytes stored, a
// 3-byte chunk fails because 3 > 2; libcurl then ends the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    const std::size_t bytes = size * count;
    if (bytes > k_api_answer_limit - received.body.size()) {
        received.body_over_limit = true;
        return 0;  // anything but `bytes` stops the transfer
    }
    received.body.append(data, bytes);
    return bytes;
}

// libcurl calls this once per head line, including each status line and the blank line that ends a
// head; the blank line has no colon and is passed over below.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    const std::size_t bytes = size * count;
    if (bytes > k_api_answer_limit - received.head_bytes) {
        received.head_over_limit = true;
        return 0;
    }
    received.head_bytes += bytes;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer head (after a 100 Continue): only the last one counts.
        received.headers.clear();
        return bytes;
    }
    // Lines without a colon are accepted and dropped rather than failing the transfer.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The name keeps its case and repeated names give separate entries in arrival order.
    received.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return bytes;
}

/// CR, LF or NUL would end the header early or smuggle another one in.
bool is_sendable_header(const HttpHeader& header) {
    const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    // An empty name or one holding ':' is refused too, because the name is joined as "name: value"
    // and a colon inside it would move where the value starts.
    return !header.first.empty() && std::none_of(header.first.begin(), header.first.end(), bad) &&
           header.first.find(':') == std::string::npos &&
           std::none_of(header.second.begin(), header.second.end(), bad);
}

/// Holds the memo's turn for one request.
class Turn {
public:
    // Blocks until this request's ticket is served, so requests on all clients sharing one memo
    // run one at a time, in the order they arrived.
    explicit Turn(UnsupportedEndpoints& memo) : m_memo(memo) { m_memo.lock(); }
    // Runs on every return path of send_api_request, so a failed request still hands the turn to
    // the next waiter.
    ~Turn() { m_memo.unlock(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    UnsupportedEndpoints& m_memo;
};

// 300 and 304 are not followed; such answers reach the status checks in send_api_request and fail
// as non-2xx.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `status` stays 0 when no answer head arrived; `location` is set only for a followed redirect
// status on a transfer that ended with CURLE_OK.
struct Hop {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string description;
    std::optional<std::string> location;
    Received received;
};

// The header list and error buffer are locals registered with the handle, which is why the handle
// is reset before returning and keeps no pointer into this frame.
Result<Hop> send_hop(const platform::CurlLibrary& curl, CURL* handle,
                     const ApiRequest& request, std::chrono::milliseconds timeout) {
    platform::CurlHeaderList headers(curl);
    // An empty "Expect:" keeps the library from waiting for a 100 answer
    // before it sends a larger body.
    bool built = headers.add("Expect:");
    if (request.body) built = built && headers.add("Content-Type: application/json");
    for (const auto& header : request.headers) {
        // Every header is checked before any transfer starts, and one unsendable header fails the
        // whole request.
        if (!is_sendable_header(header)) return Error::message("invalid HTTP header " + header.first);
        // "Name;" is how the library is told to send an empty value.
        built = built && headers.add(header.second.empty() ? header.first + ";"
                                                           : header.first + ": " + header.second);
    }
    // Once an add fails, `built` stays false and the short-circuit skips every later add.
    if (!built) return Error::message("out of memory");
    // c_str() would cut the URL at an embedded NUL and send a shorter address, so such a URL is
    // refused.
    if (request.url.find('\0') != std::string::npos) return Error::message("invalid URL");

    Hop hop;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Clears options left by an earlier hop, such as a custom verb or POST fields, so a redirect
    // that changed to GET does not inherit them.
    curl.easy_reset(handle);
    curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // libcurl reads a timeout of 0 as no timeout, so the remaining time is clamped to at least 1
    // ms.
    curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout.count(), 1)));
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, &hop.received);
    curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, &hop.received);
    // Proxies come from the environment only (the client library reads the
    // usual *_proxy variables); the configuration's `proxyUrl` is not
    // applied to this client.
    if (request.body) {
        // libcurl does not copy POSTFIELDS; the body lives in `request`, which is held by
        // reference until easy_perform returns.
        curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        if (request.method != "POST") curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        // A method without a body other than GET, for example DELETE, is sent as a custom verb.
        curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    hop.code = curl.easy_perform(handle);
    // The status is read even after a failed transfer; when on_body stopped the transfer after the
    // head arrived, the status is still known, and send_api_request can return the answer with
    // body_error.
    curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &hop.status);
    if (hop.code != CURLE_OK) {
        // The error buffer holds the more specific text; the generic text for the code is used
        // only when the buffer was left empty.
        hop.description = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl.easy_strerror(hop.code));
    }
    if (hop.code == CURLE_OK && is_followed_redirect(hop.status)) {
        char* location = nullptr;
        curl.easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr) hop.location = location;
    }
    // The error buffer and header list die with this frame.
    curl.easy_reset(handle);
    return hop;
}

// Returns false when the base URL or the address cannot be parsed, so credentials are withheld
// whenever the origin cannot be compared.
bool same_origin_text(const std::optional<util::Url>& base, std::string_view address) {
    if (!base) return false;
    auto parsed = util::parse_url(address);
    return parsed.ok() && util::same_origin(*base, *parsed);
}

}  // namespace

UnsupportedEndpoints::UnsupportedEndpoints(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

// One memo per process, created on first use (static local initialization is thread-safe) and
// shared by every client from build_api_client.
std::shared_ptr<UnsupportedEndpoints> UnsupportedEndpoints::process_wide() {
    static const std::shared_ptr<UnsupportedEndpoints> memo = std::make_shared<UnsupportedEndpoints>();
    return memo;
}

// Ticket lock: each caller draws the next number and waits until `m_serving` reaches it, which
// gives strict first-come order.
void UnsupportedEndpoints::lock() {
    std::unique_lock guard(m_turn_mutex);
    const std::uint64_t ticket = m_next_ticket++;
    m_turn_changed.wait(guard, [&] { return m_serving == ticket; });
}

// notify_all is needed because each waiter waits for its own ticket, and waking only one might
// wake the wrong one.
void UnsupportedEndpoints::unlock() {
    {
        std::lock_guard guard(m_turn_mutex);
        ++m_serving;
    }
    m_turn_changed.notify_all();
}

// duration_cast truncates to whole seconds, so an entry is dropped once its full-second age
// reaches k_unsupported_memo_lifetime.
void UnsupportedEndpoints::expire() {
    const Clock::time_point now = m_now();
    std::erase_if(m_entries, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.at) >= k_unsupported_memo_lifetime;
    });
}

// The key pairs the endpoint with the settings fingerprint, so changing the base URL, credentials
// or device id gives a fresh lookup; send_api_request calls this only while it holds the Turn.
std::optional<std::uint16_t> UnsupportedEndpoints::find(std::string_view endpoint,
                                                        const Sha256Digest& fingerprint) const {
    const auto found = m_entries.find({std::string(endpoint), fingerprint});
    if (found == m_entries.end()) return std::nullopt;
    return found->second.status;
}

// Remembering a key again overwrites its status and restarts its lifetime.
void UnsupportedEndpoints::remember(std::string_view endpoint, const Sha256Digest& fingerprint,
                                   std::uint16_t status) {
    m_entries[{std::string(endpoint), fingerprint}] = Entry{m_now(), status};
}

void ApiClient::HandleDeleter::operator()(void* handle) const {
    // When curl_library() returns null, nothing is called for the handle.
    if (const platform::CurlLibrary* curl = platform::curl_library()) curl->easy_cleanup(handle);
}

Sha256Digest settings_fingerprint(const state::ZorlaConfig& config, std::string_view device_id) {
    Sha256 hash;
    // Each field is prefixed by its length as 8 little-endian bytes so that field boundaries
    // cannot shift: ("ab", "c") and ("a", "bc") hash differently. A length of 5 is fed as 05 00 00
    // 00 00 00 00 00.
    const auto feed = [&](std::string_view text) {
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
    feed(config.api_auth_token.value_or(""));
    feed(config.company_secret.value_or(""));
    feed(config.account_email.value_or(""));
    feed(device_id);
    return hash.finish();
}

Result<ApiClient> build_api_client(const state::ZorlaConfig& config, std::string device_id) {
    const platform::CurlLibrary* curl = platform::curl_library();
    if (curl == nullptr) {
        return Error::message("HTTP client library unavailable").context("build daemon HTTP client");
    }
    ApiClient client;
    client.m_handle.reset(curl->easy_init());
    if (!client.m_handle) return Error::message("no HTTP client handle").context("build daemon HTTP client");
    // The fingerprint is taken before device_id is moved into the client two lines below.
    client.m_fingerprint = settings_fingerprint(config, device_id);
    client.m_config = config;
    client.m_device_id = std::move(device_id);
    client.m_memo = UnsupportedEndpoints::process_wide();
    return client;
}

bool api_base_url_is_http(const state::ZorlaConfig& config) { return starts_with_http_scheme(config.api_base_url); }

std::string build_remote_api_url(const state::ZorlaConfig& config, std::string_view path) {
    // An absolute http(s) path is returned unchanged.
    if (starts_with_http_scheme(path)) return std::string(path);
    std::string_view base = config.api_base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

// Percent-encodes every byte except ASCII letters, digits and "-._~", using uppercase hex. A space
// becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9.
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
            encoded += k_hex[byte >> 4];
            encoded += k_hex[byte & 0x0F];
        }
    }
    return encoded;
}

ApiRequest add_remote_auth_headers(const state::ZorlaConfig& config, ApiRequest request) {
    // Headers are appended and never replace an existing header of the same name in the request.
    if (config.api_auth_token) request.headers.emplace_back("Authorization", "Bearer " + *config.api_auth_token);
    if (config.company_secret) request.headers.emplace_back("x-varnholt-company-secret", *config.company_secret);
    return request;
}

Result<ApiOutcome> send_api_request(ApiClient& client, std::string_view endpoint, ApiRequest request) {
    // Checked before the turn is taken, so an unconfigured client never waits on other requests.
    if (!api_base_url_is_http(client.m_config)) return ApiOutcome{ApiNotConfigured{}};
    const platform::CurlLibrary* curl = platform::curl_library();
    if (curl == nullptr || !client.m_handle || !client.m_memo) {
        return Error::message("HTTP client library unavailable").context("build daemon HTTP client");
    }
    const std::string request_context = "request " + std::string(endpoint);
    // The deadline is fixed before waiting for the turn, so time spent queued behind other
    // requests counts against this request's timeout.
    const auto deadline = std::chrono::steady_clock::now() + client.m_timeout;

    Turn turn(*client.m_memo);
    client.m_memo->expire();
    // A memo hit returns without any network traffic.
    if (const auto status = client.m_memo->find(endpoint, client.m_fingerprint)) {
        return ApiOutcome{ApiUnsupported{*status}};
    }

    std::optional<util::Url> api_origin;
    // If the base URL does not parse, api_origin stays empty and no hop gets credentials.
    if (auto parsed = util::parse_url(client.m_config.api_base_url); parsed.ok()) api_origin = std::move(*parsed);
    // Once a hop has left the API origin, the credentials stay behind for
    // the rest of the request, wherever it is sent next.
    bool credentials_allowed = true;
    for (int redirects = 0;; ++redirects) {
        // The first URL is checked as well, so a request sent straight to an absolute URL on
        // another origin carries no credentials.
        credentials_allowed = credentials_allowed && same_origin_text(api_origin, request.url);
        // Credentials are added to a per-hop copy and never stored in `request`, so they cannot
        // travel into later hops.
        ApiRequest hop_request = credentials_allowed ? add_remote_auth_headers(client.m_config, request) : request;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline that has already passed fails here instead of starting a transfer with the 1
        // ms floor.
        if (left.count() <= 0) return Error::message("Operation timed out").context(request_context);
        auto sent = send_hop(*curl, static_cast<CURL*>(client.m_handle.get()), hop_request, left);
        if (!sent) return std::move(sent).error().context(request_context);
        Hop& hop = *sent;
        // An oversized head fails the request, unlike an oversized body, which is reported inside
        // the answer.
        if (hop.received.head_over_limit) return Error::message(head_limit_text()).context(request_context);
        // Status 0 means no answer head arrived, so the libcurl failure text is the only detail
        // available.
        if (hop.status == 0) {
            return Error::message(hop.description.empty() ? "no HTTP answer" : hop.description).context(request_context);
        }
        const auto status = static_cast<std::uint16_t>(hop.status);
        // After k_api_max_redirects followed hops, a further redirect is not followed; it reaches
        // the status checks and fails as non-2xx.
        if (hop.location && redirects < k_api_max_redirects) {
            auto target = util::parse_url(*hop.location);
            // A Location that does not parse or uses another scheme is not followed and fails as a
            // non-2xx answer.
            if (target.ok() && (target->scheme == "http" || target->scheme == "https")) {
                // For 301, 302 and 303, a method other than GET or HEAD becomes GET and loses its
                // body; 307 and 308 keep both the method and the body.
                if (status != 307 && status != 308 && request.method != "GET" && request.method != "HEAD") {
                    request.method = "GET";
                    request.body.reset();
                }
                request.url = *hop.location;
                continue;
            }
        }
        // These statuses are remembered under the original endpoint name, even when a redirect led
        // to them.
        if (status == 404 || status == 405 || status == 501) {
            client.m_memo->remember(endpoint, client.m_fingerprint, status);
            return ApiOutcome{ApiUnsupported{status}};
        }
        if (status < 200 || status > 299) {
            return Error::message(request_context + " failed with HTTP " + std::to_string(status));
        }
        ApiAnswer answer;
        answer.status = status;
        answer.headers = std::move(hop.received.headers);
        // `url` is the final address after any redirects.
        answer.url = request.url;
        answer.body = std::move(hop.received.body);
        // The size limit is reported ahead of the libcurl code, because stopping the body is what
        // made that transfer fail.
        if (hop.received.body_over_limit) {
            answer.body_error = Error::message(body_limit_text());
        } else if (hop.code != CURLE_OK) {
            answer.body_error = Error::message(hop.description);
        }
        return ApiOutcome{std::move(answer)};
    }
}

Result<std::string> read_api_response_body(ApiAnswer answer) {
    if (answer.body_error) return std::move(*answer.body_error);
    return std::move(answer.body);
}

}  // namespace zorla::api
