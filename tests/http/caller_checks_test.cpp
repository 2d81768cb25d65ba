// Who may use a local service: the origin and host rules against web
// pages, and the peer's user as the kernel tells it.

#include "http/caller_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <asio.hpp>

#include "support/eventually.hpp"

namespace zorla::http {
namespace {

TEST(OriginRule, LoopbackHostsOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:19821", true},
        {"HTTP://LOCALHOST", true},
        {"https://localhost:8443/app", true},
        {"http://[::1]:5/x", true},
        {"http://[::1", true},
        {"  http://127.0.0.1  ", true},
        {"", false},
        {"null", false},
        {"file://", false},
        {"http://127.0.0.10", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://user@127.0.0.1", false},
        {"ftp://127.0.0.1", false},
        {"http://evil.example", false},
    };
    for (const auto& [origin, loopback] : cases) {
        // The origin is streamed with the failure so a failing row names itself.
        EXPECT_EQ(is_loopback_origin(origin), loopback) << origin;
    }
}

// A Host passes when it names any 127.x.x.x address, localhost in any case, ::1 in any spelling,
// or the configured host compared without regard to case. It is trimmed first, and an empty Host
// passes. A port must be a number in range, so "port" and 1234567 are refused. A private address
// passes only when it is itself the configured host.
TEST(HostRule, LoopbackNamesAndTheConfiguredHostOnly) {
    const struct {
        const char* host;
        const char* configured;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:19821", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.8.9.10:80", "127.0.0.1", true},
        {"LocalHost:19821", "127.0.0.1", true},
        {"localhost", "127.0.0.1", true},
        {"[::1]:19821", "127.0.0.1", true},
        {"[0:0:0:0:0:0:0:1]", "127.0.0.1", true},
        {"::1:19821", "[::1]", true},
        {"  127.0.0.1:19821  ", "127.0.0.1", true},
        {"", "127.0.0.1", true},
        {"zorla.lan:19821", "zorla.lan", true},
        {"ZORLA.LAN", "zorla.lan", true},
        {"192.168.1.5:19821", "192.168.1.5", true},
        {"attacker.example", "127.0.0.1", false},
        {"attacker.example:19821", "127.0.0.1", false},
        {"127.0.0.1.attacker.example", "127.0.0.1", false},
        {"localhost.attacker.example", "127.0.0.1", false},
        {"128.0.0.1:19821", "127.0.0.1", false},
        {"192.168.1.5:19821", "127.0.0.1", false},
        {"[::2]:19821", "127.0.0.1", false},
        {"localhost:port", "127.0.0.1", false},
        {"localhost:1234567", "127.0.0.1", false},
        {"[::1", "127.0.0.1", false},
        {"user@127.0.0.1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        // Both the Host and the configured value are printed, because the same Host can pass or
        // fail depending on the configuration.
        EXPECT_EQ(is_allowed_host(c.host, c.configured), c.allowed) << c.host << " / " << c.configured;
    }
}

// A caller is foreign when either Origin or Host fails its rule; a header that is absent does not
// make it foreign.
TEST(ForeignCaller, EitherHeaderRefuses) {
    const std::optional<std::string> none;
    EXPECT_FALSE(is_foreign_caller(none, none, "127.0.0.1"));
    EXPECT_FALSE(is_foreign_caller(std::string("http://localhost:3000"), std::string("127.0.0.1:19823"), "127.0.0.1"));
    EXPECT_TRUE(is_foreign_caller(std::string("http://evil.example"), std::string("127.0.0.1:19823"), "127.0.0.1"));
    // An Origin is not required: a foreign Host alone is enough.
    EXPECT_TRUE(is_foreign_caller(none, std::string("evil.example:19823"), "127.0.0.1"));
    // A loopback Origin does not rescue a foreign Host.
    EXPECT_TRUE(is_foreign_caller(std::string("http://127.0.0.1"), std::string("evil.example"), "127.0.0.1"));
    // With a bracketed IPv6 host configured, a bracketed Host with a port passes.
    EXPECT_FALSE(is_foreign_caller(none, std::string("[::1]:19823"), "[::1]"));
}

// Two real loopback connections from this process are accepted, and the second client closes
// before peer users are asked for.
TEST(PeerUser, OwnConnectionsOnlyAndNothingItCannotName) {
    asio::io_context context;
    asio::ip::tcp::acceptor listener(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const asio::ip::tcp::endpoint bound = listener.local_endpoint();
    std::vector<asio::ip::tcp::socket> clients;
    std::vector<platform::AcceptedConnection> accepted;
    // Each client connects and is accepted before the next one starts, so accepted[i] pairs with
    // clients[i] and the expected results follow the same order.
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back(context);
        clients.back().connect(bound);
        ASSERT_TRUE(testing::eventually([&] {
            // accept_waiting reports an error, an empty optional when no connection is waiting
            // yet, or the accepted connection; eventually keeps polling until this client's
            // connection has been taken.
            auto taken = platform::accept_waiting(listener, bound);
            if (taken.ok() && taken->has_value()) accepted.push_back(std::move(**taken));
            return accepted.size() == clients.size();
        }));
    }
    // A peer that has let go of its socket cannot be named: refused.
    clients[1].close();
    // The results follow the order of `accepted`: the open connection from this process maps to
    // own, and the closed one maps to other.
    EXPECT_EQ(peer_users(accepted), (std::vector<PeerUser>{PeerUser::own, PeerUser::other}));
}

}  // namespace
}  // namespace zorla::http
