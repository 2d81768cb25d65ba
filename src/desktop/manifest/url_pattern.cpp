/*
 * Parses URL patterns into canonical protocol, host, port and path strings and tests parsed page
 * addresses against them. `parse` first refuses unsupported characters, then splits the text at
 * "://" and the first "/" after it, and canonicalises each part so that it compares byte for byte
 * with the same part of a parsed address; "*" as the protocol, host or port stands for any value.
 * `matches` compares the three exact parts and wildcard-matches the path.
 */
#include "desktop/manifest/url_pattern.hpp"

#include <charconv>
#include <cstdint>

#include "desktop/manifest/wildcard.hpp"
#include "util/text.hpp"

namespace zorla::desktop::manifest {

namespace {

constexpr std::string_view k_wildcard = "*";

bool is_supported_protocol(std::string_view protocol) {
    return protocol == "http" || protocol == "https" || protocol == "ws" || protocol == "wss" || protocol == "ftp";
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Path bytes that the URL parser leaves as they are and that carry no
// meaning in a pattern; "*" is the wildcard and "%" must start an escape.
bool is_plain_path_byte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '=': case '@':
    case ';': case ',': case '/': case '*': case '%':
        return true;
    default:
        return false;
    }
}

Result<std::string> canonical_path(std::string_view path) {
    if (path.empty() || path == "/") return std::string(k_wildcard);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (!is_plain_path_byte(c)) {
            return Error::message(std::string("unsupported character '") + c + "' in the path");
        }
        // Two hex digits must follow: in "/a%2" the '%' is at 2 and 2 + 2 is not below the size 4,
        // so it fails, while "/%2F" passes.
        if (c == '%' && (i + 2 >= path.size() || !is_hex_digit(path[i + 1]) || !is_hex_digit(path[i + 2]))) {
            return Error::message("a '%' in the path must start a percent-escape");
        }
    }
    // Dot segments would be removed from a page's address, never from a
    // pattern: such a pattern could not mean what it says.
    std::size_t start = 1;
    // Starts after the leading "/", which the path always has here since it was cut at the first
    // "/"; walks every segment, including the empty one after a trailing "/".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return Error::message("dot segments in the path are not supported");
        start = end + 1;
    }
    return std::string(path);
}

Result<std::string> canonical_host(std::string_view protocol, std::string_view host) {
    if (host.empty()) return Error::message("the host is empty");
    if (host == k_wildcard) return std::string(k_wildcard);
    // Only the whole host may be "*"; "*.example.com" is refused.
    if (host.find('*') != std::string_view::npos) return Error::message("a partial host wildcard is not supported");
    // The URL parser gives the host as a page's address would show it.
    const std::string scheme = protocol == k_wildcard ? std::string("http") : std::string(protocol);
    auto url = util::parse_url(scheme + "://" + std::string(host) + "/");
    if (!url.ok()) return std::move(url).error().context("invalid host");
    const std::string serialised = util::serialize_host(*url);
    // The parsed address must hold the host alone: a non-empty host, no port, and a path of one
    // empty segment, that is "/".
    if (serialised.empty() || url->port || url->path.size() != 1 || !url->path[0].empty()) {
        return Error::message("invalid host");
    }
    return serialised;
}

Result<std::string> canonical_port(std::string_view protocol, std::string_view port) {
    // "*" and an empty port (no port, or a trailing ":" with nothing after it) are kept as they
    // are.
    if (port == k_wildcard || port.empty()) return std::string(port);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc{} || end != port.data() + port.size() || value > 65535 || port[0] == '+') {
        return Error::message("invalid port \"" + std::string(port) + "\"");
    }
    if (protocol != k_wildcard && util::default_port(protocol) == value) return std::string();
    return std::to_string(value);
}

// Declared here because `UrlPattern::parse` uses it above its definition.
Result<void> parse_components(std::string_view text, std::string& protocol, std::string& hostname,
                              std::string& port, std::string& pathname);

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
    UrlPattern pattern;
    // The text is kept as written; only the canonical parts take part in matching.
    pattern.m_text = std::string(text);
    auto parsed = parse_components(text, pattern.m_protocol, pattern.m_hostname, pattern.m_port, pattern.m_pathname);
    if (!parsed.ok()) return std::move(parsed).context("invalid URL pattern \"" + std::string(text) + "\"").error();
    return pattern;
}

namespace {

Result<void> parse_components(std::string_view text, std::string& protocol, std::string& hostname,
                              std::string& port, std::string& pathname) {
    // Checked over the whole text before any splitting, so these characters are refused anywhere,
    // host included.
    for (const char c : text) {
        switch (c) {
        case '?': case '#': return Error::message("query and fragment patterns are not supported");
        case '(': case ')': case '{': case '}': case '+': case '\\':
            return Error::message(std::string("'") + c + "' is not supported");
        case '@': return Error::message("user information is not supported");
        default:
            if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
                return Error::message("only printable ASCII without spaces is supported");
            }
        }
    }
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return Error::message("a protocol followed by \"://\" is required");
    // Only the scheme is lowercased here; the host is left to the URL parser.
    protocol = util::ascii_lowercase(text.substr(0, scheme_end));
    if (protocol != k_wildcard && !is_supported_protocol(protocol)) {
        return Error::message("unsupported protocol \"" + protocol + "\"");
    }

    const std::string_view rest = text.substr(scheme_end + 3);
    const std::size_t path_start = rest.find('/');
    const std::string_view authority = rest.substr(0, path_start);
    const std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    // A bracketed IPv6 host keeps its brackets, and its colons are not taken as the port
    // separator; any text after "]" must be ":" and a port.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Error::message("unclosed IPv6 address");
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return Error::message("unexpected text after the IPv6 address");
        has_port = !after.empty();
        if (has_port) port_text = after.substr(1);
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        has_port = true;
    }
    if (has_port && port_text.find(':') != std::string_view::npos) return Error::message("invalid port");

    auto canonical = canonical_host(protocol, host);
    if (!canonical.ok()) return std::move(canonical).error();
    hostname = std::move(*canonical);
    auto canonical_port_text = canonical_port(protocol, port_text);
    if (!canonical_port_text.ok()) return std::move(canonical_port_text).error();
    port = std::move(*canonical_port_text);
    auto canonical_pathname = canonical_path(path);
    if (!canonical_pathname.ok()) return std::move(canonical_pathname).error();
    pathname = std::move(*canonical_pathname);
    return {};
}

}  // namespace

bool UrlPattern::matches(const util::Url& url) const {
    if (m_protocol != k_wildcard && m_protocol != url.scheme) return false;
    if (m_hostname != k_wildcard && m_hostname != util::serialize_host(url)) return false;
    if (m_port != k_wildcard && m_port != (url.port ? std::to_string(*url.port) : std::string())) return false;
    // An address with an opaque path, which has no "/" segments, is never matched.
    if (url.opaque_path) return false;
    return wildcard_match(m_pathname, util::serialize_path(url), QuestionMark::literal);
}

}  // namespace zorla::desktop::manifest
