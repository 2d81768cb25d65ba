/*
 * Collects the bytes of one request in `RequestBytes`, which finds the end of the head once, takes
 * the declared body length from it and reports the request complete when the head, its four-byte
 * blank line and that many body bytes have arrived. The helper functions read lines of the head,
 * match header names without regard to ASCII case and format a JSON answer that closes the
 * connection.
 */
#include "http/request_reader.hpp"

#include <charconv>
#include <limits>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::http {

namespace {

/// An unsigned decimal with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value above 2^64-1, a sign other than one leading '+', or any trailing byte is rejected:
    // "+12" gives 12, while "-1", "1x" and "" give nullopt.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Clamps at the maximum, so a declared length near 2^64 cannot wrap the completeness sum into
    // a small number that would end the request early.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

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

std::optional<std::size_t> find_header_end(std::string_view bytes) {
    const auto at = bytes.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::uint64_t parse_header_lines(std::string_view head) {
    std::uint64_t length = 0;
    for_each_head_line(head, [&](std::string_view line) {
        const auto colon = line.find(':');
        // The name is compared untrimmed: "Content-Length" is 14 bytes, so
        // the colon must be the 15th character.
        if (colon != 14 || !ascii_iequals(line.substr(0, colon), "content-length")) return true;
        // The first Content-Length whose value parses decides; one that does not parse is passed
        // over, so a later line can still count. Without one, the length is 0 and there is no
        // body.
        if (auto value = parse_length(util::trim(line.substr(colon + 1)))) {
            length = *value;
            return false;
        }
        return true;
    });
    return length;
}

std::optional<std::string> exact_header_value(std::string_view head, std::string_view name) {
    std::optional<std::string> found;
    for_each_head_line(head, [&](std::string_view line) {
        const auto colon = line.find(':');
        // The name before the first colon is compared untrimmed, and the first matching line wins,
        // with its value trimmed.
        if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), name)) return true;
        found = std::string(util::trim(line.substr(colon + 1)));
        return false;
    });
    return found;
}

Result<RequestLine> parse_request_line(std::string_view head) {
    std::optional<RequestLine> request;
    // Only the first line is used: "GET /queue?x=1 HTTP/1.1" gives method "GET" and path "/queue".
    // A missing second token gives "/".
    for_each_head_line(head, [&](std::string_view line) {
        RequestLine parsed;
        const auto tokens = util::split_whitespace(line);
        if (!tokens.empty()) parsed.method = std::string(tokens[0]);
        parsed.path = tokens.size() >= 2 ? std::string(tokens[1].substr(0, tokens[1].find('?'))) : "/";
        request = std::move(parsed);
        return false;
    });
    if (!request) return Error::message("missing request line");
    return std::move(*request);
}

Result<RequestBytes::State> RequestBytes::add(std::string_view chunk) {
    // The head end can only lie in what is new plus the three bytes before
    // it, so only that part is searched again.
    const std::size_t search_from = m_buffer.size() > 3 ? m_buffer.size() - 3 : 0;
    m_buffer.append(chunk);
    if (!m_head_end) {
        if (auto found = find_header_end(std::string_view(m_buffer).substr(search_from))) {
            m_head_end = search_from + *found;
            m_declared = parse_header_lines(head());
        }
    }
    // For example, a head ending at offset 100 with Content-Length 5 is complete once 109 bytes
    // are buffered. This is checked before the size limit, so a request that completes is never
    // rejected as too large.
    if (m_head_end && m_buffer.size() >= saturating_add(saturating_add(*m_head_end, 4), m_declared)) {
        return State::complete;
    }
    if (m_buffer.size() > k_request_limit) return Error::message("request too large");
    return State::need_more;
}

Result<void> RequestBytes::end_of_stream() const {
    // A stream that ends before the blank line of the head is the only failure here.
    if (!m_head_end) return Error::message("invalid HTTP request");
    return {};
}

std::string RequestBytes::head() const { return util::utf8_lossy(std::string_view(m_buffer).substr(0, head_end())); }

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

// The length counts body bytes, and "Connection: close" matches the one answer per connection.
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

}  // namespace zorla::http
