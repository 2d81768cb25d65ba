#pragma once

// A running service's context as the router sees it, built on a temporary
// state root that holds a signed-in ownership tree and a `daemon.json` that
// names this "service". Requests are routed directly, without sockets.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/context/service_context.hpp"
#include "daemon/http/reply.hpp"
#include "daemon/http/request.hpp"
#include "daemon/router.hpp"
#include "records/service_records.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {

inline constexpr std::uint32_t k_pid = 4242;
inline constexpr const char* k_started_at = "unix-ms:1700000000000";
inline constexpr const char* k_instance_id = "4242:unix-ms:1700000000000";
inline constexpr const char* k_device_id = "device-4242-1700000000000";

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override { set_up({}); }

    /// Lays out the tree (with `options`), writes `daemon.json` and builds
    /// the context. Tests that need other options call it again.
    void set_up(const OwnershipFixtureOptions& options) {
        auto fixture = make_ownership_fixture(m_dir.path(), options);
        ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
        m_owner = std::move(*fixture);
        m_user_config.reset();
        m_user_config.emplace("VARNHOLT_USER_CONFIG_PATH", m_owner.user_config_path.string());
        m_layout = state::state_layout_for_root(m_dir.path());
        write_daemon(k_pid, k_started_at);
        m_context = std::make_unique<daemon::ServiceContext>();
        m_context->layout = m_layout;
        m_context->instance_id = k_instance_id;
        m_context->device_id = k_device_id;
        m_context->stop.on_fire([this] { ++m_stop_fired; });
    }

    void write_daemon(std::uint32_t pid, const std::string& started_at) {
        write_service_record(m_layout.root, pid, started_at);
    }

    /// The resolved context of the tree (the dataset's layout among it).
    state::OwnershipContext resolved() const {
        auto context = state::resolve_ownership_context(m_layout);
        EXPECT_TRUE(context.ok() && context->has_value());
        return context.ok() && context->has_value() ? **context : state::OwnershipContext{};
    }

    daemon::http::LocalRequest request(const std::string& method, const std::string& path,
                                       const std::string& body = {}) const {
        daemon::http::LocalRequest request;
        request.method = method;
        request.path = path;
        request.body = body;
        return request;
    }
    /// The same with the current generation in `x-zorla-context`.
    daemon::http::LocalRequest current(const std::string& method, const std::string& path,
                                       const std::string& body = {}) const {
        daemon::http::LocalRequest with = request(method, path, body);
        with.context = m_owner.generation;
        return with;
    }

    /// "<status> <body>", or "error: <chain>" when no response is written.
    std::string answer(const daemon::http::LocalRequest& request) {
        auto reply = daemon::route_local_request(request, *m_context);
        return reply.ok() ? std::to_string(reply->status) + " " + reply->body : "error: " + reply.error().to_string();
    }

    std::uint64_t active_work() { return state::active_work_count(m_context->native_drain); }

    TempDir m_dir;
    OwnershipFixture m_owner;
    std::optional<ScopedEnv> m_user_config;
    state::StateLayout m_layout;
    std::unique_ptr<daemon::ServiceContext> m_context;
    int m_stop_fired = 0;
};

inline const std::string k_context_changed_409 =
    R"(409 {"success":false,"message":"The selected Zorla changed or cannot perform this operation. Reconnect with its current context."})";
inline const std::string k_context_changed_403 =
    R"(403 {"success":false,"message":"The selected Zorla changed or cannot perform this operation. Reconnect with its current context."})";
inline const std::string k_draining_409 =
    R"(409 {"success":false,"message":"The selected Zorla is draining. Try again after it finishes."})";
inline const std::string k_not_found_404 = R"(404 {"success":false,"message":"not found"})";

}  // namespace zorla::testing
