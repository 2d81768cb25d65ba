#pragma once

// The HTTP/1.1 request reading that the local services share: one request
// per connection, collected in chunks up to a size limit, its head decoded
// and its body cut at the declared length, and the answers' status line
// and headers. What a service does with the header lines is its own.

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

/// Why a request cannot be read, as its answer and the service's log say.
inline constexpr std::string_view k_request_too_large = "request too large";
inline constexpr std::string_view k_invalid_request = "invalid HTTP request";
inline constexpr std::string_view k_missing_request_line = "missing request line";
inline constexpr std::string_view k_transfer_coding_refused =
    "Transfer-Encoding is not supported: send the body with Content-Length";
inline constexpr std::string_view k_several_hosts = "more than one Host header";
inline constexpr std::string_view k_folded_host = "folded Host header";

/// The interim answer to a head that asks for it with `Expect:
/// 100-continue` before sending its body.
inline constexpr std::string_view k_continue = "HTTP/1.1 100 Continue\r\n\r\n";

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

/// The trimmed value of the first line whose name, the text before its
/// first ':' trimmed, is `name` ignoring ASCII case. Lines without ':' are
/// passed over.
std::optional<std::string> trimmed_header_value(std::string_view head, std::string_view name);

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
    /// in. Fails, with the status of the answer the request then gets
    /// (`failure_status`):
    /// - once the head has arrived: 411 with `k_transfer_coding_refused`
    ///   for a head with a `Transfer-Encoding` line (a chunked body, with
    ///   or without `Content-Length`); 400 with `k_several_hosts` for two
    ///   or more `Host` lines, or with `k_folded_host` for a `Host` line
    ///   continued on the next line (one that begins with a space or a
    ///   tab); 413 with `k_request_too_large` for a head that asks for
    ///   `Expect: 100-continue` and declares a body that cannot fit in
    ///   `k_request_limit` (its body is not invited);
    /// - 413 with `k_request_too_large` when more than `k_request_limit`
    ///   bytes are buffered and the request is still incomplete.
    /// Header names are compared trimmed and ignoring ASCII case.
    Result<State> add(std::string_view chunk);
    /// The peer closed its sending side: what has arrived is the request
    /// (however short its body), or `k_invalid_request` (status 400) when
    /// the head end never came.
    Result<void> end_of_stream() const;
    /// The status of the answer to the last failure of `add` or
    /// `end_of_stream`: 400, 411 or 413.
    std::uint16_t failure_status() const { return m_failure_status; }

    /// Whether the head has arrived and asked for `Expect: 100-continue`
    /// (the value compared trimmed and ignoring ASCII case), its body is
    /// still to come, and `k_continue` has not been sent yet.
    bool continue_due() const;
    /// `k_continue` went out.
    void continue_sent() { m_continue_sent = true; }

    /// Everything received.
    std::string_view bytes() const { return m_buffer; }
    bool empty() const { return m_buffer.empty(); }
    bool complete() const;
    /// Where the CR LF CR LF begins (0 before it arrived).
    std::size_t head_end() const { return m_head_end.value_or(0); }
    std::uint64_t declared_length() const { return m_declared; }
    /// The head, invalid UTF-8 replaced by U+FFFD.
    std::string head() const;

private:
    /// The head just arrived: its declared length, and whether it can be
    /// read at all.
    Result<void> take_head();
    Error fail(std::uint16_t status, std::string_view reason);

    std::string m_buffer;
    std::optional<std::size_t> m_head_end;
    std::uint64_t m_declared = 0;
    bool m_expects_continue = false;
    bool m_continue_sent = false;
    std::uint16_t m_failure_status = 400;
};

/// The standard reason phrase of a status code (RFC 9110): "OK",
/// "Created", "Forbidden", "Conflict", "Content Too Large", ...; empty for
/// a code that has none.
std::string_view reason_phrase(std::uint16_t status);

/// Whether an answer carries its body: an answer to HEAD has the headers
/// the answer to GET would have, and no body.
enum class HeadOnly { no, yes };

/// `HeadOnly::yes` for the method "HEAD" (exactly: methods are compared
/// case-sensitively), else `no`.
HeadOnly head_only_for(std::string_view method);

/// The complete response: status line, exactly the three headers
/// Content-Type (application/json), Content-Length (of `body`) and
/// Connection (close), then the body unless `head_only`.
std::string format_json_response(std::uint16_t status, std::string_view body, HeadOnly head_only = HeadOnly::no);

/// The body of a refused request: {"success":false,"message":<message>}.
std::string refusal_body(std::string_view message);

}  // namespace zorla::http
