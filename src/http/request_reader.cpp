/*
 * Collects an HTTP/1.1 request chunk by chunk and decodes its head, and builds the JSON answers
 * sent back. RequestBytes::add appends each chunk and searches only the newly reachable bytes for
 * the blank line that ends the head. Once found, take_head reads it once: it records the declared
 * body length and the Expect flag, and refuses transfer codings, repeated or folded Host lines and
 * oversized bodies announced with 100-continue. Refusals go through fail, which leaves the status
 * that failure_status later reports. The free header helpers all walk lines with
 * for_each_head_line and stop at the first match.
 */
#include "http/request_reader.hpp"

#include <charconv>
#include <limits>

#include "json/writer.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::http {

namespace {

/// An unsigned decimal with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    // Only one '+' is stripped, so "++5" fails. from_chars rejects a '-' or spaces for an unsigned
    // type and fails on overflow, so "18446744073709551616" gives nullopt.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Clamps instead of wrapping: a = max - 1 and b = 5 give max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z are folded; bytes outside ASCII letters must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::size_t> find_header_end(std::string_view bytes) {
    // The index is that of the first CR; the body starts 4 bytes later.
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
        // A line whose value does not parse is skipped and the search goes on, so "Content-Length:
        // x" followed by "Content-Length: 7" gives 7.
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
        // Unlike trimmed_header_value, "Host :a" does not match "host" here, because the space
        // stays part of the name.
        if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), name)) return true;
        found = std::string(util::trim(line.substr(colon + 1)));
        return false;
    });
    return found;
}

std::optional<std::string> trimmed_header_value(std::string_view head, std::string_view name) {
    std::optional<std::string> found;
    for_each_head_line(head, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !ascii_iequals(util::trim(line.substr(0, colon)), name)) return true;
        found = std::string(util::trim(line.substr(colon + 1)));
        return false;
    });
    return found;
}

Result<RequestLine> parse_request_line(std::string_view head) {
    std::optional<RequestLine> request;
    // Only the first line is looked at, since the callback returns false. An empty first line
    // gives an empty method and path "/"; only a head with no line at all is an error.
    for_each_head_line(head, [&](std::string_view line) {
        RequestLine parsed;
        const auto tokens = util::split_whitespace(line);
        if (!tokens.empty()) parsed.method = std::string(tokens[0]);
        // "/a?b=1" becomes "/a", and "?x" becomes an empty path.
        parsed.path = tokens.size() >= 2 ? std::string(tokens[1].substr(0, tokens[1].find('?'))) : "/";
        request = std::move(parsed);
        return false;
    });
    if (!request) return Error::message(std::string(k_missing_request_line));
    return std::move(*request);
}

Result<RequestBytes::State> RequestBytes::add(std::string_view chunk) {
    // The head end can only lie in what is new plus the three bytes before
    // it, so only that part is searched again.
    const std::size_t search_from = m_buffer.size() > 3 ? m_buffer.size() - 3 : 0;
    m_buffer.append(chunk);
    // The head is taken once; later chunks only extend the body.
    if (!m_head_end) {
        if (auto found = find_header_end(std::string_view(m_buffer).substr(search_from))) {
            m_head_end = search_from + *found;
            if (auto taken = take_head(); !taken.ok()) return std::move(taken).error();
        }
    }
    // Completion is checked before the limit, so the limit refuses only a request that is still
    // incomplete.
    if (complete()) return State::complete;
    if (m_buffer.size() > k_request_limit) return fail(413, k_request_too_large);
    return State::need_more;
}

Result<void> RequestBytes::take_head() {
    const std::string text = head();
    m_declared = parse_header_lines(text);
    std::size_t hosts = 0;
    bool after_host = false;
    bool transfer_coding = false;
    bool folded_host = false;
    bool seen_expect = false;
    for_each_head_line(text, [&](std::string_view line) {
        // after_host is reset on every line, so only the line right after a Host line can count as
        // its continuation.
        if (after_host && (line.starts_with(' ') || line.starts_with('\t'))) folded_host = true;
        const auto colon = line.find(':');
        after_host = false;
        if (colon == std::string_view::npos) return true;
        const std::string_view name = util::trim(line.substr(0, colon));
        after_host = ascii_iequals(name, "host");
        if (after_host) ++hosts;
        if (ascii_iequals(name, "transfer-encoding")) transfer_coding = true;
        // Only the first Expect line decides m_expects_continue; later ones are ignored even if
        // they ask for 100-continue.
        if (ascii_iequals(name, "expect") && !seen_expect) {
            seen_expect = true;
            m_expects_continue = ascii_iequals(util::trim(line.substr(colon + 1)), "100-continue");
        }
        return true;
    });
    // The order of these checks decides the status: a head with both a Transfer-Encoding line and
    // two Host lines gets 411.
    if (transfer_coding) return fail(411, k_transfer_coding_refused);
    if (hosts > 1) return fail(400, k_several_hosts);
    if (folded_host) return fail(400, k_folded_host);
    // Asked before the body is sent, the answer to a body that cannot fit
    // spares the client sending it.
    if (m_expects_continue && saturating_add(saturating_add(*m_head_end, 4), m_declared) > k_request_limit) {
        return fail(413, k_request_too_large);
    }
    return {};
}

Error RequestBytes::fail(std::uint16_t status, std::string_view reason) {
    // The status outlives the call. The default of 400 is what end_of_stream's error reports,
    // since end_of_stream never calls fail.
    m_failure_status = status;
    return Error::message(std::string(reason));
}

bool RequestBytes::complete() const {
    // Head end 50 and declared 10 need at least 64 buffered bytes.
    return m_head_end && m_buffer.size() >= saturating_add(saturating_add(*m_head_end, 4), m_declared);
}

// False when the body has already arrived, for example when the declared length is 0 and the head
// alone completes the request.
bool RequestBytes::continue_due() const { return m_expects_continue && !m_continue_sent && m_head_end && !complete(); }

Result<void> RequestBytes::end_of_stream() const {
    if (!m_head_end) return Error::message(std::string(k_invalid_request));
    return {};
}

// The CR LF CR LF is excluded. Before it arrives head_end is 0, so the head is empty.
std::string RequestBytes::head() const { return util::utf8_lossy(std::string_view(m_buffer).substr(0, head_end())); }

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unknown code leaves the status line ending in the code and a space.
    default: return "";
    }
}

// "head" in lower case gives HeadOnly::no.
HeadOnly head_only_for(std::string_view method) { return method == "HEAD" ? HeadOnly::yes : HeadOnly::no; }

std::string format_json_response(std::uint16_t status, std::string_view body, HeadOnly head_only) {
    std::string text;
    text.reserve(128 + body.size());
    text += "HTTP/1.1 ";
    text += std::to_string(status);
    text += ' ';
    text += reason_phrase(status);
    text += "\r\nContent-Type: application/json\r\nContent-Length: ";
    // Content-Length is always the body's size, even when the body is left out for HEAD.
    text += std::to_string(body.size());
    text += "\r\nConnection: close\r\n\r\n";
    if (head_only == HeadOnly::no) text += body;
    return text;
}

std::string refusal_body(std::string_view message) {
    std::string body;
    // The compact style writes the object without added white space, as in
    // {"success":false,"message":...}.
    json::Writer writer(body, json::Style::compact);
    writer.begin_object();
    writer.key("success");
    writer.boolean(false);
    writer.key("message");
    writer.string(message);
    writer.end_object();
    return body;
}

}  // namespace zorla::http
