#include "daemon/http/request.hpp"

#include <charconv>
#include <optional>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <limits>

#include "util/text.hpp"

namespace zorla::daemon::http {

namespace {

/// Splits the head into lines at LF, dropping a CR that ends a line. An
/// empty head has no lines; a trailing empty piece is not a line.
template <class F>
void for_each_line(std::string_view head, F&& f) {
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        std::string_view line = end == std::string_view::npos ? head.substr(start) : head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

/// An unsigned decimal with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> find_trimmed_header(std::string_view head, std::string_view name) {
    std::optional<std::string> found;
    for_each_line(head, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        if (!ascii_iequals(trim(line.substr(0, colon)), name)) return true;
        found = std::string(trim(line.substr(colon + 1)));
        return false;
    });
    return found;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<std::size_t> find_header_end(std::string_view bytes) {
    const auto at = bytes.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::uint64_t parse_header_lines(std::string_view head) {
    std::uint64_t length = 0;
    for_each_line(head, [&](std::string_view line) {
        const auto colon = line.find(':');
        // The name is compared untrimmed: "Content-Length" is 14 bytes, so
        // the colon must be the 15th character.
        if (colon != 14 || !ascii_iequals(line.substr(0, colon), "content-length")) return true;
        if (auto value = parse_length(trim(line.substr(colon + 1)))) {
            length = *value;
            return false;
        }
        return true;
    });
    return length;
}

std::optional<std::string> find_origin_header(std::string_view head) { return find_trimmed_header(head, "origin"); }

bool is_loopback_origin(std::string_view origin) {
    const std::string value = ascii_lowercase(trim(origin));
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
    const std::string value = ascii_lowercase(trim(host));
    if (value.empty()) return true;
    const std::optional<std::string> name = host_name(value);
    if (!name) return false;
    if (*name == "localhost" || is_loopback_address(*name)) return true;
    const std::optional<std::string> configured = host_name(ascii_lowercase(trim(configured_host)));
    return configured && !configured->empty() && *name == *configured;
}

Result<LocalRequest> parse_request(std::string_view bytes, std::size_t head_end, std::uint64_t declared) {
    const std::string head = utf8_lossy(bytes.substr(0, head_end));
    LocalRequest request;
    bool has_line = false;
    for_each_line(head, [&](std::string_view line) {
        has_line = true;
        const auto tokens = split_whitespace(line);
        if (!tokens.empty()) request.method = std::string(tokens[0]);
        if (tokens.size() >= 2) {
            const std::string_view target = tokens[1];
            request.path = std::string(target.substr(0, target.find('?')));
        } else {
            request.path = "/";
        }
        return false;
    });
    if (!has_line) return Error::message("missing request line");

    const std::size_t body_start = head_end + 4;
    const std::size_t available = bytes.size() > body_start ? bytes.size() - body_start : 0;
    const std::size_t body_length =
        declared < available ? static_cast<std::size_t>(declared) : available;
    request.body = utf8_lossy(bytes.substr(body_start < bytes.size() ? body_start : bytes.size(), body_length));
    request.origin = find_origin_header(head);
    request.host = find_trimmed_header(head, "host");
    request.context = find_trimmed_header(head, "x-zorla-context");
    request.ownership_control = find_trimmed_header(head, "x-zorla-ownership-control");
    return request;
}

Result<RequestReader::State> RequestReader::add(std::string_view chunk) {
    // The head end can only lie in what is new plus the three bytes before
    // it, so only that part is searched again.
    const std::size_t search_from = m_buffer.size() > 3 ? m_buffer.size() - 3 : 0;
    m_buffer.append(chunk);
    if (!m_head_end) {
        if (auto found = find_header_end(std::string_view(m_buffer).substr(search_from))) {
            m_head_end = search_from + *found;
        }
        if (m_head_end) m_declared = parse_header_lines(utf8_lossy(std::string_view(m_buffer).substr(0, *m_head_end)));
    }
    if (m_head_end && m_buffer.size() >= saturating_add(saturating_add(*m_head_end, 4), m_declared)) {
        return State::complete;
    }
    if (m_buffer.size() > k_request_limit) return Error::message("request too large");
    return State::need_more;
}

Result<LocalRequest> RequestReader::finish_at_end_of_stream() const {
    if (!m_head_end) return Error::message("invalid HTTP request");
    return parse();
}

Result<LocalRequest> RequestReader::parse() const {
    return parse_request(m_buffer, m_head_end.value_or(0), m_declared);
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 201: return "Created";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "OK";
    }
}

std::string format_json_response(std::uint16_t status, std::string_view body) {
    std::string text;
    text.reserve(128 + body.size());
    text += "HTTP/1.1 ";
    text += std::to_string(status);
    text += ' ';
    text += reason_phrase(status);
    text += "\r\nContent-Type: application/json\r\nContent-Length: ";
    text += std::to_string(body.size());
    text += "\r\nConnection: close\r\n\r\n";
    text += body;
    return text;
}

}  // namespace zorla::daemon::http
