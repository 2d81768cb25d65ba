/*
 * Sends one HTTP request at a time over a reused curl handle. `send` checks and builds the
 * headers, sets every option afresh on the reset handle, and points the header and body callbacks
 * at one Exchange on its own stack. The callbacks fill the response and enforce the head and body
 * limits. They end the transfer by returning 0 and setting `stopped`, so the write error curl then
 * reports is not taken for a network failure. Afterwards the handle is reset again, before the
 * stack buffers it points at go away.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "platform/curl_library.hpp"

namespace zorla::platform {

namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view k_marks = "!#$%&'*+-.^_`|~";
    return k_marks.find(static_cast<char>(c)) != std::string_view::npos;
}

// ASCII only, so the result does not depend on the locale as std::tolower's would.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

bool is_redirect(std::uint16_t status) { return status >= 300 && status <= 399; }

// 300 and 304 still count as redirects for dropping bodies (`is_redirect`), but no target is
// reported for them.
bool is_reported_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

/// The status of "HTTP/1.1 200 OK" or "HTTP/2 200"; 0 when it has none.
std::uint16_t status_of_line(std::string_view line) {
    // The first space separates protocol from status: "HTTP/2 200" gives 200, and "HTTP/1.1 OK"
    // gives 0 because no digit follows it.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    unsigned status = 0;
    for (std::size_t at = space + 1; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        // This check stops the count from overflowing on a long run of digits; "HTTP/1.1 2000"
        // reaches 2000 and the check after the loop returns 0.
        if (status > 999) return 0;
        status = status * 10 + static_cast<unsigned>(line[at] - '0');
    }
    return status > 999 ? 0 : static_cast<std::uint16_t>(status);
}

/// What the callbacks gather during one exchange.
struct Exchange {
    const HttpOptions& options;
    HttpResponse response;
    // Counts the bytes of every head in the exchange, interim and redirect heads included, while
    // `headers` is cleared for each new head.
    std::size_t head_bytes = 0;
    /// Whether a callback ended the exchange: the library then reports a
    /// failed write, which is not its own failure.
    bool stopped = false;
};

Error over_limit(std::string_view part, std::size_t limit) {
    return Error::of_kind(ErrorKind::too_large,
                          "HTTP response " + std::string(part) + " exceeds " + std::to_string(limit) + " bytes");
}

ErrorKind failure_kind(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return ErrorKind::unreachable;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timed_out;
    default: return ErrorKind::protocol;
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    HttpResponse& response = exchange.response;
    const std::size_t bytes = size * count;
    // The room left is the limit minus what was used, clamped so it cannot underflow. With a limit
    // of 100 and 90 used, a 20-byte line is refused and a 10-byte line fits.
    if (bytes > exchange.options.head_limit - std::min(exchange.head_bytes, exchange.options.head_limit)) {
        response.failure = over_limit("head", exchange.options.head_limit);
        exchange.stopped = true;
        return 0;  // anything but `bytes` ends the exchange
    }
    exchange.head_bytes += bytes;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer head (after an interim answer or a followed
        // redirect): only the last one counts.
        response.status = status_of_line(line);
        response.head_complete = false;
        response.headers.clear();
        return bytes;
    }
    if (line.empty()) {
        // A blank line ends a head, but only a final head counts as complete: the blank line after
        // "HTTP/1.1 100 Continue" leaves `head_complete` false.
        if (response.status >= 200) response.head_complete = true;
        return bytes;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the exchange.
    if (colon == std::string_view::npos) return bytes;
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
    return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    HttpResponse& response = exchange.response;
    const std::size_t bytes = size * count;
    // A redirect that is being followed has its body swallowed, uncounted; the next head replaces
    // the status.
    if (exchange.options.redirects == HttpRedirects::follow && is_redirect(response.status)) return bytes;
    if (exchange.options.bodies == HttpBodies::success_only && !is_success(response.status)) {
        exchange.stopped = true;
        // No `failure` is set here, so `send` reports this early end as no failure, with the
        // status already recorded by `on_header`.
        return 0;
    }
    if (bytes > exchange.options.body_limit - std::min(response.body.size(), exchange.options.body_limit)) {
        response.failure = over_limit("body", exchange.options.body_limit);
        exchange.stopped = true;
        return 0;
    }
    response.body.append(data, bytes);
    return bytes;
}

long milliseconds(std::chrono::milliseconds duration) {
    // A time-out of zero would mean no limit at all to the library, so zero and negative durations
    // become 1 ms.
    return static_cast<long>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

}  // namespace

std::optional<std::string_view> find_http_header(const std::vector<HttpHeader>& headers, std::string_view name) {
    // Searched from the back, so the last header with that name wins.
    for (auto header = headers.rbegin(); header != headers.rend(); ++header) {
        if (ascii_iequals(header->first, name)) return header->second;
    }
    return std::nullopt;
}

bool is_sendable_http_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // A CR or LF inside a value could end the header and start another; tab is the only
        // control byte allowed.
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

void HttpClient::HandleDeleter::operator()(void* handle) const {
    // A deleter built without a library does nothing.
    if (library != nullptr) library->easy_cleanup(handle);
}

HttpClient::HttpClient(const CurlLibrary& library) : m_library(&library), m_handle(nullptr, HandleDeleter{&library}) {}

Result<HttpClient> HttpClient::create() {
    const CurlLibrary* library = curl_library();
    if (library == nullptr) return Error::message("HTTP client library unavailable");
    HttpClient client(*library);
    client.m_handle.reset(library->easy_init());
    // `easy_init` gives null when it fails, and the client must not be returned without a handle.
    if (!client.m_handle) return Error::message("no HTTP client handle");
    return client;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpOptions& options) {
    const CurlLibrary& curl = *m_library;
    CURL* handle = m_handle.get();

    for (const auto& [name, value] : request.headers) {
        // Checked before anything is built or set, so a bad header fails without touching the
        // handle.
        if (!is_sendable_http_header(name, value)) return Error::message("invalid HTTP header " + name);
    }
    // The URL reaches curl as a C string, and an embedded NUL would cut it short.
    if (request.url.find('\0') != std::string_view::npos) return Error::message("invalid URL");
    CurlHeaderList headers(curl);
    bool built = headers.add("Expect:");
    // A name with an empty part after the colon removes a header the library would add on its own.
    for (const std::string_view name : request.omitted_headers) built = built && headers.add(std::string(name) + ":");
    for (const auto& [name, value] : request.headers) {
        // "Name;" is how the library is told to send an empty value.
        built = built && headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // `built &&` skips further adds after the first failure, so one check here covers them all.
    if (!built) return Error::message("out of memory");

    // These copies give curl NUL-terminated strings; the request's views need not end in a NUL.
    const std::string url(request.url);
    const std::string method(request.method);
    Exchange exchange{options, {}, 0, false};
    char error_buffer[CURL_ERROR_SIZE] = {};
    const bool follow = options.redirects == HttpRedirects::follow;
    // Resetting first keeps any option of an earlier request from carrying over; the handle's
    // connections survive the reset.
    curl.easy_reset(handle);
    curl.easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are held to the same two schemes, so a Location pointing elsewhere is
    // refused.
    curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    if (follow) curl.easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects);
    curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(options.total_timeout));
    if (options.connect_timeout) {
        curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(*options.connect_timeout));
    }
    // An empty proxy text switches off every proxy, those of the environment
    // included.
    curl.easy_setopt(handle, CURLOPT_PROXY, options.environment_proxies ? nullptr : "");
    if (options.user_agent) curl.easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent->c_str());
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    if (request.body) {
        // An empty body still needs a text: a null one would make the
        // library ask a read callback for it.
        curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
        // The explicit size sends a body that contains NUL bytes whole.
        curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // POSTFIELDS makes the request a POST, so any other method with a body has to replace the
        // verb.
        if (method != "POST") curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = curl.easy_perform(handle);
    HttpResponse& response = exchange.response;
    // After a callback stops the exchange, curl's write error is ignored, and any limit failure
    // that the callback recorded is kept.
    if (code != CURLE_OK && !exchange.stopped) {
        response.failure = Error::of_kind(failure_kind(code), error_buffer[0] != '\0' ? std::string(error_buffer)
                                                                                      : std::string(curl.easy_strerror(code)));
    }
    // This runs only when redirects are not followed and the transfer ended well; curl resolves
    // the Location header against the request URL.
    if (code == CURLE_OK && !follow && is_reported_redirect(response.status)) {
        char* location = nullptr;
        if (curl.easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            // The string is copied here because `location` belongs to the handle, which is reset
            // before returning.
            response.redirect_url = location;
        }
    }
    // The error buffer and header list die with this frame.
    curl.easy_reset(handle);
    return std::move(response);
}

}  // namespace zorla::platform
