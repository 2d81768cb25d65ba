/*
 * Reads the head of a local API request: it looks up single headers by name, ignoring case, checks
 * `Origin` and `Host` values against loopback and the configured host, and builds a `LocalRequest`
 * from raw bytes. `parse_request` is the shared step for the reader methods and the connection. It
 * decodes head and body with lossy UTF-8, so a bad byte never fails a parse, and it clips the body
 * to the bytes that have arrived.
 */
#include "daemon/http/request.hpp"

#include <optional>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::daemon::http {

namespace {

using zorla::http::ascii_iequals;
using zorla::http::for_each_head_line;

// Walks the head lines in order and passes over a line with no colon or with another name. The
// first match is kept, trimmed, and its callback returns false to end the walk; when nothing
// matches, the result stays empty.
std::optional<std::string> find_trimmed_header(std::string_view head, std::string_view name) {
    std::optional<std::string> found;
    for_each_head_line(head, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        if (!ascii_iequals(util::trim(line.substr(0, colon)), name)) return true;
        found = std::string(util::trim(line.substr(colon + 1)));
        return false;
    });
    return found;
}

}  // namespace

std::optional<std::string> find_origin_header(std::string_view head) { return find_trimmed_header(head, "origin"); }

bool is_loopback_origin(std::string_view origin) {
    const std::string value = util::ascii_lowercase(util::trim(origin));
    if (value.empty()) return false;
    std::string_view rest = value;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host;
    if (authority.starts_with('[')) {
        host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                                : authority.find(']') - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

namespace {

/// The name part of a `Host` value (brackets dropped), or nothing when the
/// part after the name is not a port.
std::optional<std::string> host_name(std::string_view value) {
    std::string_view name;
    std::string_view rest;
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = value.substr(1, close - 1);
        rest = value.substr(close + 1);
    } else if (value.find(':') != value.rfind(':')) {
        // An IPv6 address without brackets, as some clients write it, with
        // or without a port after it.
        return std::string(value);
    } else {
        const std::size_t colon = value.find(':');
        name = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    // Only a colon followed by at most five digits may come after the name. "localhost:19821"
    // leaves the rest ":19821", of size 6, and passes; "localhost:abc" or a rest of seven bytes
    // gives nothing.
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
        for (const char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
    }
    return std::string(name);
}

bool is_loopback_address(const std::string& name) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, name.c_str(), bytes) == 1) return bytes[0] == 127;
    const auto is_v6_loopback = [&bytes](const std::string& text) {
        if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
        for (int i = 0; i < 15; ++i) {
            if (bytes[i] != 0) return false;
        }
        return bytes[15] == 1;
    };
    if (is_v6_loopback(name)) return true;
    // "::1:19821": an unbracketed address followed by a port.
    const std::size_t colon = name.rfind(':');
    return colon != std::string::npos && is_v6_loopback(name.substr(0, colon));
}

}  // namespace

bool is_allowed_host(std::string_view host, std::string_view configured_host) {
    const std::string value = util::ascii_lowercase(util::trim(host));
    // A missing host is allowed at once, and loopback names are checked before the configured
    // host. An empty or unparsable configured host matches nothing.
    if (value.empty()) return true;
    const std::optional<std::string> name = host_name(value);
    if (!name) return false;
    if (*name == "localhost" || is_loopback_address(*name)) return true;
    const std::optional<std::string> configured = host_name(util::ascii_lowercase(util::trim(configured_host)));
    return configured && !configured->empty() && *name == *configured;
}

Result<LocalRequest> parse_request(std::string_view bytes, std::size_t head_end, std::uint64_t declared) {
    const std::string head = util::utf8_lossy(bytes.substr(0, head_end));
    auto line = zorla::http::parse_request_line(head);
    if (!line.ok()) return std::move(line).error();
    LocalRequest request;
    request.method = std::move(line->method);
    request.path = std::move(line->path);

    // The body starts after the four bytes of CR LF CR LF and is cut to what has arrived. With 110
    // bytes, head_end 50 and 100 declared, the 56 body bytes from offset 54 are kept.
    const std::size_t body_start = head_end + 4;
    const std::size_t available = bytes.size() > body_start ? bytes.size() - body_start : 0;
    const std::size_t body_length =
        declared < available ? static_cast<std::size_t>(declared) : available;
    request.body = util::utf8_lossy(bytes.substr(body_start < bytes.size() ? body_start : bytes.size(), body_length));
    request.origin = find_origin_header(head);
    request.host = find_trimmed_header(head, "host");
    request.context = find_trimmed_header(head, "x-zorla-context");
    request.ownership_control = find_trimmed_header(head, "x-zorla-ownership-control");
    return request;
}

// A stream that ended before its head was complete fails here with the error from `end_of_stream`,
// and no parse is attempted.
Result<LocalRequest> RequestReader::finish_at_end_of_stream() const {
    if (auto ended = m_bytes.end_of_stream(); !ended.ok()) return std::move(ended).error();
    return parse();
}

Result<LocalRequest> RequestReader::parse() const {
    return parse_request(m_bytes.bytes(), m_bytes.head_end(), m_bytes.declared_length());
}

}  // namespace zorla::daemon::http
