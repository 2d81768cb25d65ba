/*
 * Turns the buffered bytes of one local API request into an owned LocalRequest. RequestReader
 * leaves collecting the bytes to http::RequestBytes, and both of its finish paths end in
 * parse_request. That decodes the head as lossy UTF-8, takes method and path from the request line
 * and copies the headers the routes read.
 */
#include "daemon/http/request.hpp"

#include <optional>

#include "util/utf8.hpp"

namespace zorla::daemon::http {

std::optional<std::string> find_origin_header(std::string_view head) {
    return zorla::http::trimmed_header_value(head, "origin");
}

Result<LocalRequest> parse_request(std::string_view bytes, std::size_t head_end, std::uint64_t declared) {
    const std::string head = util::utf8_lossy(bytes.substr(0, head_end));
    auto line = zorla::http::parse_request_line(head);
    if (!line.ok()) return std::move(line).error();
    LocalRequest request;
    request.method = std::move(line->method);
    request.path = std::move(line->path);

    // head_end is the offset of CR LF CR LF, so the body begins four bytes past it.
    const std::size_t body_start = head_end + 4;
    const std::size_t available = bytes.size() > body_start ? bytes.size() - body_start : 0;
    // The declared length is clipped to what has arrived: declared 10 with 6 bytes past the head
    // gives 6, declared 3 gives 3.
    const std::size_t body_length =
        declared < available ? static_cast<std::size_t>(declared) : available;
    // The start is clamped to the buffer size so substr never gets a position past the end; the
    // body is then empty.
    request.body = util::utf8_lossy(bytes.substr(body_start < bytes.size() ? body_start : bytes.size(), body_length));
    request.origin = find_origin_header(head);
    request.host = zorla::http::trimmed_header_value(head, "host");
    request.context = zorla::http::trimmed_header_value(head, "x-zorla-context");
    request.ownership_control = zorla::http::trimmed_header_value(head, "x-zorla-ownership-control");
    return request;
}

Result<LocalRequest> RequestReader::finish_at_end_of_stream() const {
    // Fails first when the byte collector rejects the end of stream; otherwise what arrived is
    // parsed like a complete request.
    if (auto ended = m_bytes.end_of_stream(); !ended.ok()) return std::move(ended).error();
    return parse();
}

Result<LocalRequest> RequestReader::parse() const {
    return parse_request(m_bytes.bytes(), m_bytes.head_end(), m_bytes.declared_length());
}

}  // namespace zorla::daemon::http
