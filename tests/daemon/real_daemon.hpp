#pragma once

// A signed-in state directory of a test's own and the real daemon program
// on it, spoken to over loopback as a client of its local API would.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "state/layout.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {

/// A signed-in state directory and the real daemon on it, with the fake
/// harness as the maker's agent CLI.
class RealDaemon : public ::testing::Test {
protected:
    /// Lays out the signed-in tree (once).
    void sign_in() {
        if (!m_owner.generation.empty()) return;
        auto owner = zorla::testing::make_ownership_fixture(m_home);
        ASSERT_TRUE(owner.ok()) << owner.error().to_string();
        m_owner = std::move(*owner);
        m_dataset = state::state_layout_for_root(m_owner.state_dir);
    }

    void start(const std::vector<std::string>& extra_arguments = {},
               std::map<std::string, std::string> environment = {}) {
        sign_in();
        std::vector<std::string> arguments{"--port", "0"};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        environment.emplace("VARNHOLT_USER_CONFIG_PATH", m_owner.user_config_path.string());
        environment.emplace("VARNHOLT_ZORLA_VARNHOLT_BIN", zorla::testing::fake_harness());
        m_daemon.emplace(m_home, arguments, m_dir.path(), "daemon", environment);
        auto port = m_daemon->wait_until_serving();
        ASSERT_TRUE(port.has_value()) << m_daemon->standard_error();
        m_port = *port;
    }

    HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = {}) {
        const std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zorla-context: " +
                                m_owner.generation + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
        const auto exchange = zorla::testing::http_exchange(m_port, raw);
        return zorla::testing::parse_http_answer(exchange.received);
    }

    /// Starts a run with `prompt` (words the fake harness acts on): its id,
    /// or the empty text (and a failure) when it was not started.
    std::string post_run(const std::string& prompt) {
        const HttpAnswer started = send("POST", "/runs", R"({"prompt":")" + prompt + R"(","agentId":"a1"})");
        EXPECT_EQ(started.status, 202) << started.body;
        if (started.status != 202) return {};
        return json::Value::parse(started.body).at("id").get<std::string>();
    }

    /// Starts a run with `prompt` and waits for its final status; the run
    /// as GET /runs/<id> shows it then.
    json::Value run_to_end(const std::string& prompt) {
        const std::string id = post_run(prompt);
        if (id.empty()) return nullptr;
        json::Value run = nullptr;
        HttpAnswer found;
        const bool ended = eventually(
            [&] {
                found = send("GET", "/runs/" + id);
                if (found.status != 200) return false;
                json::Value seen = json::Value::parse(found.body);
                const std::string status = seen.at("status").get<std::string>();
                if (status == "queued" || status == "running") return false;
                run = std::move(seen);
                return true;
            },
            std::chrono::seconds(60));
        if (!ended) ADD_FAILURE() << "run " << id << " did not end: " << found.body;
        return run;
    }

    std::string run_log(const json::Value& run) {
        return json::Value::parse(send("GET", "/runs/" + run.at("id").get<std::string>() + "/logs").body)
            .at("content")
            .get<std::string>();
    }

    TempDir m_dir;
    std::filesystem::path m_home = m_dir / "home";
    zorla::testing::OwnershipFixture m_owner;
    state::StateLayout m_dataset;
    std::optional<zorla::testing::DaemonProcess> m_daemon;
    std::uint16_t m_port = 0;
};

}  // namespace zorla::testing
