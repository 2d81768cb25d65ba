/*
 * Performs one bounded HTTP GET through the client library from curl_library() and returns the
 * status and body. http_get first checks each header name against the token characters and each
 * value for control bytes, so a bad header fails before any library call. It then builds the
 * header list, sets one timeout for both the whole transfer and the connect, and collects the body
 * through on_body into a Received whose limit caps it. Any status, 4xx or 5xx included, comes back
 * as an answer; http_status_error builds the message for callers that refuse one.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/curl_library.hpp"

namespace zorla::platform {

namespace {

// Reached by on_body through the write-data pointer; body never grows past limit, and over_limit
// marks a stop made by the cap rather than by the network.
struct Received {
    std::size_t limit = 0;
    std::string body;
    bool over_limit = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    const std::size_t bytes = size * count;
    // limit minus size cannot underflow because only this append grows body and it keeps size at
    // or below limit; with limit 10 and 8 held, a 3-byte chunk stops the transfer.
    if (bytes > received.limit - received.body.size()) {
        received.over_limit = true;
        return 0;  // anything but `bytes` stops the transfer
    }
    received.body.append(data, bytes);
    return bytes;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab and every byte from 0x20 up except DEL pass, so bytes of 0x80 and above are allowed
        // while CR and LF are refused.
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool is_valid_header_name(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

Error http_status_error(std::string_view url, std::uint16_t status) {
    return Error::message(std::string(url) + " request failed with HTTP " + std::to_string(status));
}

Result<HttpAnswer> http_get(const HttpGetRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name)) return Error::message("invalid HTTP header name");
        if (!is_valid_header_value(value)) return Error::message("invalid HTTP header value");
    }
    const CurlLibrary* curl = curl_library();
    if (curl == nullptr) return Error::message("HTTP client library unavailable");
    // Declared before the handle, which must be cleaned up while the
    // buffers it was given still live.
    CurlHeaderList headers(*curl);
    for (const auto& [name, value] : request.headers) {
        // "Name;" is how the library sends a header with an empty value.
        if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return Error::message("out of memory");
    }
    Received received;
    received.limit = request.body_limit;
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto cleanup = [curl](CURL* handle) { curl->easy_cleanup(handle); };
    std::unique_ptr<CURL, decltype(cleanup)> handle(curl->easy_init(), cleanup);
    if (!handle) return Error::message("no HTTP client handle");
    // A zero or negative timeout becomes 1 ms, since 0 tells the library to wait without limit.
    const long timeout = static_cast<long>(std::max<std::int64_t>(request.total_timeout.count(), 1));
    CURL* h = handle.get();
    curl->easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
    curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout);
    // An empty proxy string keeps the library from using proxies set in the environment.
    if (!request.use_environment_proxies) curl->easy_setopt(h, CURLOPT_PROXY, "");
    curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl->easy_setopt(h, CURLOPT_WRITEDATA, &received);
    curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);

    const CURLcode code = curl->easy_perform(h);
    // Checked before the code, because a stop by the cap reaches here as the library's write
    // error.
    if (received.over_limit) {
        return Error::message("HTTP response body exceeds " + std::to_string(request.body_limit) + " bytes");
    }
    if (code != CURLE_OK) {
        return Error::message(error_buffer[0] != '\0' ? std::string(error_buffer)
                                                      : std::string(curl->easy_strerror(code)));
    }
    long status = 0;
    curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    HttpAnswer answer;
    // Clamped so an out-of-range value cannot wrap in the 16-bit field.
    answer.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
    answer.body = std::move(received.body);
    return answer;
}

}  // namespace zorla::platform
