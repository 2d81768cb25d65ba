#pragma once

// The HTTP/1.1 request reading that the local services share: one request
// per connection, collected in chunks up to a size limit, its head decoded
// and its body cut at the declared length. What a service does with the
// header lines is its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorla::http {

/// Bytes of one read from the socket.
inline constexpr std::size_t k_read_chunk = 4096;
/// An incomplete request may buffer at most this many bytes.
inline constexpr std::size_t k_request_limit = 1048576;

/// Index of the first CR LF CR LF, if any.
std::optional<std::size_t> find_header_end(std::string_view bytes);

/// The declared body length: the first `Content-Length` line (the colon
/// must be the line's 15th character) whose trimmed value is an unsigned
/// decimal with an optional "+" that fits 64 bits; else 0.
std::uint64_t parse_header_lines(std::string_view head);

/// Calls f(line) for each line of a head: lines end at LF, a CR before the
/// LF is dropped; an empty head has none, and an empty piece after the last
/// LF is not a line. f returns false to stop.
template <class F>
void for_each_head_line(std::string_view head, F&& f) {
    std::size_t start = 0;
    while (start < head.size()) {
        const std::size_t end = head.find('\n', start);
        std::string_view line = end == std::string_view::npos ? head.substr(start) : head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line) || end == std::string_view::npos) return;
        start = end + 1;
    }
}

/// Whether two texts are equal ignoring the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

/// The trimmed value of the first line whose name, the text before its
/// first ':' taken exactly as sent (white space makes it another name), is
/// `name` ignoring ASCII case. Lines without ':' are passed over.
std::optional<std::string> exact_header_value(std::string_view head, std::string_view name);

/// The request line's first two words (split at Unicode white space).
struct RequestLine {
    /// The first word; empty when the line has none.
    std::string method;
    /// The second word up to its first '?'; "/" when there is none.
    std::string path;
};

/// The request line of a decoded head. Error: "missing request line" when
/// the head has no line at all.
Result<RequestLine> parse_request_line(std::string_view head);

/// The bytes of one request as they arrive.
class RequestBytes {
public:
    enum class State { need_more, complete };

    /// Adds one chunk. Complete once the head end and the declared body are
    /// in; fails with "request too large" when more than `k_request_limit`
    /// bytes are buffered and the request is still incomplete.
    Result<State> add(std::string_view chunk);
    /// The peer closed its sending side: what has arrived is the request
    /// (however short its body), or "invalid HTTP request" when the head
    /// end never came.
    Result<void> end_of_stream() const;

    /// Everything received.
    std::string_view bytes() const { return m_buffer; }
    /// Where the CR LF CR LF begins (0 before it arrived).
    std::size_t head_end() const { return m_head_end.value_or(0); }
    std::uint64_t declared_length() const { return m_declared; }
    /// The head, invalid UTF-8 replaced by U+FFFD.
    std::string head() const;

private:
    std::string m_buffer;
    std::optional<std::size_t> m_head_end;
    std::uint64_t m_declared = 0;
};

/// The reason phrase of a status code ("OK" for every code without one).
std::string_view reason_phrase(std::uint16_t status);

/// The complete response: status line, exactly the three headers
/// Content-Type (application/json), Content-Length and Connection (close),
/// then the body.
std::string format_json_response(std::uint16_t status, std::string_view body);

}  // namespace zorla::http
