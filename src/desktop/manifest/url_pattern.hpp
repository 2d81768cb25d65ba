#pragma once

// Remote page patterns of the command access list: constructor strings of
// the WHATWG URL Pattern standard, in the subset the shell's grants need.
//
// Covered: a protocol ("*" or one of http, https, ws, wss, ftp), "://", a
// host ("*", or a domain, IPv4 or bracketed IPv6 address, canonicalised as
// the URL parser does), an optional ":" port ("*" or a decimal number; the
// protocol's default port counts as none), and an optional path in which
// "*" stands for any run of characters. A missing, empty or "/" path
// becomes "*"; query and fragment are always "*", and so are user name and
// password, as the standard makes them when a constructor string leaves
// them out. A pattern without a port matches only pages on the protocol's
// default port.
//
// Everything else of the standard (named groups, regular expressions,
// modifiers, braces, escapes, partial host wildcards, user information,
// query and fragment patterns) is refused when the pattern is parsed, so a
// pattern never silently means something else than written.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/url.hpp"

namespace zorla::desktop::manifest {

class UrlPattern {
public:
    /// Parses a constructor string. Failures name the pattern:
    /// "invalid URL pattern \"<text>\": <reason>".
    static Result<UrlPattern> parse(std::string_view text);

    /// Whether a page at `url` (as `util::parse_url` gives it) matches.
    bool matches(const util::Url& url) const;

    /// The pattern as written.
    const std::string& text() const { return m_text; }
    /// The canonical components: "*" for a wildcard; the port is empty for
    /// the protocol's default port.
    const std::string& protocol() const { return m_protocol; }
    const std::string& hostname() const { return m_hostname; }
    const std::string& port() const { return m_port; }
    const std::string& pathname() const { return m_pathname; }

private:
    std::string m_text;
    std::string m_protocol;
    std::string m_hostname;
    std::string m_port;
    std::string m_pathname;
};

}  // namespace zorla::desktop::manifest
