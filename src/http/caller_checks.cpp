/*
 * Decides whether a caller of a local service is on this machine and runs as this user. Origin and
 * Host header values are parsed by hand and compared with loopback names and addresses.
 * `is_foreign_caller` combines the two header checks, and the kernel's peer uids classify accepted
 * connections.
 */
#include "http/caller_checks.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/peer_credentials.hpp"
#include "util/text.hpp"

namespace zorla::http {

namespace {

/// The name part of a `Host` value (brackets dropped), or nothing when the
/// part after the name is not a port.
std::optional<std::string> host_name(std::string_view value) {
    std::string_view name;
    std::string_view rest;
    // A bracketed name: "[::1]:19821" gives "::1" with the rest ":19821", and a missing ']'
    // rejects the value.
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
        // "localhost:8080" splits into "localhost" and ":8080"; without a colon the whole value is
        // the name.
        const std::size_t colon = value.find(':');
        name = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (!rest.empty()) {
        // What follows the name must be a colon and at most five characters, all digits, so
        // "host:123456" is rejected.
        if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
        for (const char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
        }
    }
    return std::string(name);
}

bool is_loopback_address(const std::string& name) {
    unsigned char bytes[16];
    // Any 127.x.x.x address counts. For IPv6 only ::1 does: fifteen zero bytes and then 1.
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

bool is_loopback_origin(std::string_view origin) {
    const std::string value = util::ascii_lowercase(util::trim(origin));
    if (value.empty()) return false;
    std::string_view rest = value;
    // Only http and https origins can be loopback; any other scheme is refused.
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

bool is_allowed_host(std::string_view host, std::string_view configured_host) {
    const std::string value = util::ascii_lowercase(util::trim(host));
    if (value.empty()) return true;
    const std::optional<std::string> name = host_name(value);
    if (!name) return false;
    if (*name == "localhost" || is_loopback_address(*name)) return true;
    // The configured host is lowercased and stripped of its port the same way, so "MyBox:8080"
    // matches a Host of "mybox:443". An empty configured host matches nothing.
    const std::optional<std::string> configured = host_name(util::ascii_lowercase(util::trim(configured_host)));
    return configured && !configured->empty() && *name == *configured;
}

bool is_foreign_caller(const std::optional<std::string>& origin, const std::optional<std::string>& host,
                       std::string_view configured_host) {
    // Browsers send no Origin on a same-origin GET, so a page whose name
    // resolves to this machine shows only in its Host.
    return (origin && !is_loopback_origin(*origin)) || (host && !is_allowed_host(*host, configured_host));
}

std::vector<PeerUser> peer_users(std::span<const platform::AcceptedConnection> connections) {
    // The effective uid is read once per batch and compared with each uid the kernel gives.
    const auto own = static_cast<std::uint32_t>(::geteuid());
    std::vector<PeerUser> users;
    users.reserve(connections.size());
    for (const auto& uid : platform::tcp_peer_uids(connections)) {
        // A failed look-up counts as `other`, the same as a different user.
        users.push_back(uid.ok() && (*uid == 0 || *uid == own) ? PeerUser::own : PeerUser::other);
    }
    return users;
}

}  // namespace zorla::http
