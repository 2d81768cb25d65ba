#include "daemon/http/request.hpp"


#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::daemon::http {

namespace {

using zorla::http::ascii_iequals;
using zorla::http::for_each_head_line;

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

Result<LocalRequest> parse_request(std::string_view bytes, std::size_t head_end, std::uint64_t declared) {
    const std::string head = util::utf8_lossy(bytes.substr(0, head_end));
    auto line = zorla::http::parse_request_line(head);
    if (!line.ok()) return std::move(line).error();
    LocalRequest request;
    request.method = std::move(line->method);
    request.path = std::move(line->path);

    const std::size_t body_start = head_end + 4;
    const std::size_t available = bytes.size() > body_start ? bytes.size() - body_start : 0;
    const std::size_t body_length =
        declared < available ? static_cast<std::size_t>(declared) : available;
    request.body = util::utf8_lossy(bytes.substr(body_start < bytes.size() ? body_start : bytes.size(), body_length));
    request.origin = find_origin_header(head);
    request.context = find_trimmed_header(head, "x-zorla-context");
    request.ownership_control = find_trimmed_header(head, "x-zorla-ownership-control");
    return request;
}

Result<LocalRequest> RequestReader::finish_at_end_of_stream() const {
    if (auto ended = m_bytes.end_of_stream(); !ended.ok()) return std::move(ended).error();
    return parse();
}

Result<LocalRequest> RequestReader::parse() const {
    return parse_request(m_bytes.bytes(), m_bytes.head_end(), m_bytes.declared_length());
}

}  // namespace zorla::daemon::http
