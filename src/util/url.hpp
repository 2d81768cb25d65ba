#pragma once

// Absolute URLs as the WHATWG URL Standard parses and serialises them, for
// the few places that must agree with browsers and with other programs on
// what an address means: origins of API bases and identity issuers, user
// information, host text.
//
// Covered: the basic URL parser without a base URL and without a state
// override, for special schemes (http, https, ws, wss, ftp, file) and for
// any other scheme (opaque hosts and opaque paths); hosts as domains,
// IPv4 (all the legacy number forms) and IPv6; percent-encoding of user
// information, path, query and fragment; origins and their ASCII
// serialisation.
//
// Not covered: relative references (there is no base URL), and
// internationalised domain names: a special URL whose host is not ASCII
// after percent-decoding fails with "invalid international domain name"
// rather than being converted to Punycode, and "xn--" labels are taken as
// they are (lower-cased) without Punycode validation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorla::util {

/// What a URL's host is. `none` only for URLs without an authority
/// ("mailto:x", "foo:/p"); `empty` for "file:///p" and "foo://".
enum class HostKind : std::uint8_t { none, empty, domain, ipv4, ipv6, opaque };

/// A parsed URL. Every text is already in its serialised form: the scheme
/// lower-cased, user name, password, path, query and fragment
/// percent-encoded, the host serialised (domains lower-cased, IPv4 in
/// dotted decimal, IPv6 compressed in lower case and in brackets).
struct Url {
    std::string scheme;
    /// Empty when the URL has none.
    std::string username;
    /// Empty when the URL has none (the Standard does not tell an empty
    /// password from a missing one).
    std::string password;
    HostKind host_kind = HostKind::none;
    /// The serialised host; empty for `HostKind::none` and `HostKind::empty`.
    std::string host;
    /// Absent when not written, or written as the scheme's default port.
    std::optional<std::uint16_t> port;
    /// When true, `path` holds exactly one element, the opaque path text
    /// ("x@example.com" of "mailto:x@example.com").
    bool opaque_path = false;
    /// The path segments; "http://h" and "http://h/" both have {""}.
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    /// http, https, ws, wss, ftp and file.
    bool is_special() const;
};

/// Parses an absolute URL. Leading and trailing C0 controls and spaces are
/// removed first, and tabs and line breaks anywhere are ignored, as the
/// Standard does. Bytes that are not UTF-8 are taken as U+FFFD.
/// Failures (plain message errors): "relative URL without a base",
/// "empty host", "invalid port number", "invalid IPv4 address",
/// "invalid IPv6 address", "invalid domain character",
/// "invalid international domain name".
Result<Url> parse_url(std::string_view input);

/// Resolves an absolute-path reference (a text that begins with one "/",
/// such as "/api/x?y=1") against `base`, as a browser resolves a link: the
/// scheme, user information, host and port of `base` are kept, its path,
/// query and fragment replaced by those of the reference (dot segments
/// removed). Errors: "not an absolute-path reference" (the text does not
/// begin with "/", or begins with "//"), "relative URL with a
/// cannot-be-a-base base" (`base` has an opaque path), and those of
/// `parse_url`.
Result<Url> resolve_absolute_path(const Url& base, std::string_view reference);

/// 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when
/// the URL has no host or an empty one.
std::string serialize_host(const Url& url);

/// The path as it appears in the URL's text ("/a/b", or the opaque path).
std::string serialize_path(const Url& url);

/// The whole URL (the Standard's "href").
std::string serialize_url(const Url& url);

/// A URL's origin: a tuple of scheme, host and port for http, https, ws,
/// wss and ftp (and for a blob URL whose path is an http or https URL);
/// opaque for every other URL.
struct Origin {
    bool opaque = true;
    std::string scheme;
    std::string host;
    /// Absent when the URL names the scheme's default port.
    std::optional<std::uint16_t> port;
};

Origin url_origin(const Url& url);

/// The ASCII serialisation of the URL's origin: scheme, "://", host, and
/// ":" with the port only when it is not the scheme's default; "null" for
/// an opaque origin. "https://Example.COM:443/x" gives
/// "https://example.com".
std::string serialize_origin(const Url& url);

/// Whether two URLs have the same tuple origin (scheme, host and port all
/// equal, a default port written out counting as not written). An opaque
/// origin is the same as no other origin.
bool same_origin(const Url& a, const Url& b);

/// The port written in an "http://" or "https://" address, read from the
/// text after the last ':' of the authority (the text up to the first '/'):
/// an unsigned decimal that fits 16 bits, with at most one leading '+'.
/// None for any other scheme, an authority without ':', or a text that is
/// not such a number (a bracketed IPv6 host without a port included).
std::optional<std::uint16_t> port_from_url(std::string_view url);

/// The same address with the port that `port_from_url` reads replaced by
/// `port` in decimal; the address unchanged when it has no such port.
std::string url_with_port(std::string_view url, std::uint16_t port);

/// Whether an "http://" or "https://" address names this machine: its host
/// (up to the first ':' of the authority, a bracketed IPv6 host kept with
/// its brackets) is exactly "127.0.0.1", "localhost" or "[::1]", case
/// included. An authority with user information ("http://localhost:1@
/// example.com/") is refused: a browser would go to the host after '@'.
bool is_loopback_url(std::string_view url);

}  // namespace zorla::util
