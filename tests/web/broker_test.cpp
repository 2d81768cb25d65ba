// The bridge's data-ownership broker: what it writes is checked by the
// daemon's own resolver, and end to end by the real daemon.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/channels.hpp"
#include "records/service_records.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "support/bridge_process.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace zorla::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

/// Replaces a file whole, as the agent CLI's sign-in does.
void replace_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    const fs::path temporary = path.string() + ".tmp";
    zorla::testing::write_file(temporary, bytes);
    fs::rename(temporary, path);
}

std::string signed_in(const std::string& token, const json& user = {{"email", "maker@example.test"}, {"name", "Maker"}}) {
    return json{{"auth", {{"token", token}, {"user", user}}}}.dump();
}

class BrokerTest : public ::testing::Test {
protected:
    /// The receipt as it is on disk now; null when there is none.
    json receipt() const {
        const std::string text = read_file(m_home / "ownership-active.json");
        return text.empty() ? json(nullptr) : json::parse(text, nullptr, false);
    }

    /// Waits for a receipt in `state` whose generation is not in `seen`.
    json wait_for_receipt(const std::string& state, const std::set<std::string>& seen = {}) {
        json found;
        const bool arrived = eventually([&] {
            found = receipt();
            return found.is_object() && found.value("state", "") == state &&
                   !seen.contains(found.value("generation", ""));
        });
        EXPECT_TRUE(arrived) << "no new " << state << " receipt; last: " << found.dump() << "\n"
                             << (m_bridge ? m_bridge->standard_output() + m_bridge->standard_error() : "");
        return found;
    }

    void start_bridge(const std::map<std::string, std::string>& extra = {}) {
        m_bridge.emplace(m_home, m_user_config, m_dir.path(), "bridge-" + std::to_string(++m_starts), extra);
        const auto port = m_bridge->wait_until_listening();
        ASSERT_TRUE(port.has_value()) << m_bridge->standard_error();
        m_bridge_port = *port;
    }

    /// What the daemon's resolver makes of the tree now.
    Result<std::optional<state::OwnershipContext>> resolve() const {
        ScopedEnv user_config("VARNHOLT_USER_CONFIG_PATH", m_user_config.string());
        return state::resolve_ownership_context(state::state_layout_for_root(m_home));
    }

    TempDir m_dir;
    fs::path m_home = m_dir / "home";
    fs::path m_user_config = m_dir / "agent" / "config.json";
    std::optional<BridgeProcess> m_bridge;
    std::uint16_t m_bridge_port = 0;
    int m_starts = 0;
};

TEST_F(BrokerTest, TheOwnerIdAndIssuerGiveAnOwnerKeyTheDaemonAccepts) {
    const std::string token = "  token-with-blanks\t";
    const std::string long_id(257, 'x');
    struct Case {
        const char* what;
        json user;
        std::map<std::string, std::string> environment;
        std::string config_json;  // the state root's config.json, when given
        std::string owner_id;
        std::string issuer;
        std::string email = "";
    };
    const std::string local_id = "local-" + util::sha256_hex("token-with-blanks").substr(0, 32);
    const std::vector<Case> cases{
        {"non-ASCII, a quote, a tab and a slash in the id",
         {{"id", "Zoë \"Q\"\t/✓"}, {"email", "zoe@example.test"}}, {}, "", "Zoë \"Q\"\t/✓",
         "https://api.varnholt.com", "zoe@example.test"},
        {"the e-mail without an id", {{"email", " maker@example.test "}}, {}, "", "maker@example.test",
         "https://api.varnholt.com", "maker@example.test"},
        {"an id over 256 bytes falls back to the e-mail", {{"id", long_id}, {"email", "long@example.test"}}, {}, "",
         "long@example.test", "https://api.varnholt.com", "long@example.test"},
        {"neither id nor e-mail", json::object(), {}, "", local_id, "https://api.varnholt.com"},
        {"an API base URL with path, default port and capitals", {{"id", "u1"}},
         {{"VARNHOLT_ZORLA_API_BASE_URL", "HTTPS://API.Example.TEST:443/v1/"}}, "", "u1", "https://api.example.test"},
        {"plain http on a loopback host, another port", {{"id", "u1"}},
         {{"VARNHOLT_API_URL", "http://localhost:8080/"}}, "", "u1", "http://localhost:8080"},
        {"plain http elsewhere is not an issuer", {{"id", "u1"}},
         {{"VARNHOLT_ZORLA_API_BASE_URL", "http://api.example.test"}}, "", "u1", "https://api.varnholt.com"},
        {"the state's config.json", {{"id", "u1"}}, {}, R"({"apiBaseUrl":"https://config.example.test:8443"})", "u1",
         "https://config.example.test:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_home);
        if (!c.config_json.empty()) zorla::testing::write_file(m_home / "config.json", c.config_json);
        replace_file(m_user_config, signed_in(token, c.user));
        start_bridge(c.environment);
        const json written = wait_for_receipt("ready");
        m_bridge.reset();
        ASSERT_TRUE(written.is_object());
        EXPECT_EQ(written.at("owner").at("id"), c.owner_id);
        EXPECT_EQ(written.at("owner").at("issuer"), c.issuer);

        const auto context = resolve();
        ASSERT_TRUE(context.ok()) << context.error().to_string();
        ASSERT_TRUE(context->has_value());
        const state::OwnershipContext& resolved = **context;
        EXPECT_EQ(resolved.generation, written.at("generation"));
        EXPECT_EQ(resolved.owner.id, c.owner_id);
        EXPECT_EQ(resolved.owner_key, util::sha256_hex(state::owner_identity_json(c.issuer, "user", c.owner_id)));
        EXPECT_EQ(resolved.actor.email, c.email);
        EXPECT_TRUE(resolved.can_write);
        EXPECT_EQ(resolved.layout.root, fs::path(written.at("dataRoot").get<std::string>()));
    }
}

TEST_F(BrokerTest, TheTreeIsPrivateAndARestartKeepsTheSelection) {
    replace_file(m_user_config, signed_in("token-one"));
    start_bridge();
    const json first = wait_for_receipt("ready");
    ASSERT_TRUE(first.is_object());
    const fs::path dataset = fs::path(first.at("dataRoot").get<std::string>()).parent_path();
    for (const fs::path& folder : {dataset / "state", dataset / "app", dataset / "member-homes", dataset.parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    for (const fs::path& file : {m_home / "ownership-active.json",
                                 m_home / "owners" / first.at("scopeKey").get<std::string>() / "current.json"}) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
    const std::string log = m_bridge->standard_output() + m_bridge->standard_error();
    EXPECT_EQ(log.find("token-one"), std::string::npos) << log;

    // A restarted bridge (as the daemon's supervisor does it) keeps the
    // generation, so work that runs under it is not interrupted.
    m_bridge.reset();
    start_bridge();
    const json again = wait_for_receipt("ready");
    EXPECT_EQ(again.at("generation"), first.at("generation"));
    EXPECT_EQ(again.at("datasetId"), first.at("datasetId"));
    EXPECT_NE(m_bridge->standard_output().find("listening"), std::string::npos);

    // A damaged pointer is replaced by a fresh dataset, with a new generation.
    m_bridge.reset();
    zorla::testing::write_file(m_home / "owners" / first.at("scopeKey").get<std::string>() / "current.json", "{");
    start_bridge();
    const json fresh = wait_for_receipt("ready", {first.at("generation")});
    EXPECT_NE(fresh.at("datasetId"), first.at("datasetId"));
    const auto context = resolve();
    ASSERT_TRUE(context.ok()) << context.error().to_string();
    ASSERT_TRUE(context->has_value());
    EXPECT_EQ((*context)->dataset_id, fresh.at("datasetId"));
}

TEST_F(BrokerTest, ChannelSyncNeedsTheCurrentContextAndKeepsTheBytes) {
    replace_file(m_user_config, signed_in("token-one"));
    start_bridge();
    const json ready = wait_for_receipt("ready");
    const std::string generation = ready.at("generation");
    const fs::path channels = fs::path(ready.at("dataRoot").get<std::string>()) / "channels.json";
    // A count past 2^53 must arrive exactly as sent.
    const std::string body =
        R"({"channels":[{"id":"c1","name":"General","memberIds":["a","a"]}],"threads":[{"id":"t1","channelId":"c1","replyCount":18446744073709551615}],"updatedAt":null,"x":{"y":[1.50]}})";

    EXPECT_EQ(send_request(m_bridge_port, "POST", "/api/channels/sync", {}, body).status, 409);
    EXPECT_EQ(send_request(m_bridge_port, "POST", "/api/channels/sync",
                           {"x-zorla-context: 00000000-0000-4000-8000-000000000000"}, body)
                  .status,
              409);
    EXPECT_FALSE(fs::exists(channels));
    for (const std::string bad : {"[]", "null", "\"text\"", "{", ""}) {
        EXPECT_EQ(send_request(m_bridge_port, "POST", "/api/channels/sync", {"x-zorla-context: " + generation}, bad)
                      .status,
                  400)
            << bad;
    }
    EXPECT_FALSE(fs::exists(channels));

    const HttpAnswer synced =
        send_request(m_bridge_port, "POST", "/api/channels/sync", {"x-zorla-context: " + generation}, body);
    EXPECT_EQ(synced.status, 200) << synced.body;
    EXPECT_EQ(json::parse(synced.body), json({{"success", true}}));
    EXPECT_EQ(read_file(channels), body);
    const auto state = state::read_channels_state(state::state_layout_for_root(channels.parent_path()));
    ASSERT_TRUE(state.ok() && state->has_value());
    EXPECT_EQ((*state)->threads.at(0).reply_count, 18446744073709551615ull);

    // Signed out, the same context no longer writes.
    replace_file(m_user_config, R"({"auth":{"user":{"email":"maker@example.test"}}})");
    wait_for_receipt("signed-out");
    EXPECT_EQ(send_request(m_bridge_port, "POST", "/api/channels/sync", {"x-zorla-context: " + generation},
                           R"({"channels":[]})")
                  .status,
              409);
    EXPECT_EQ(read_file(channels), body);
}

/// The issue's whole path: the real bridge and the real daemon on one state
/// directory; the user signs in and out by the user configuration alone.
TEST_F(BrokerTest, TheRealDaemonServesTheDatasetTheBrokerSelects) {
    start_bridge();
    const json signed_out = wait_for_receipt("signed-out");
    ASSERT_TRUE(signed_out.is_object());

    // The daemon finds the bridge through its record, as it finds the one it starts.
    records::WebServerRecord record;
    record.pid = static_cast<std::uint32_t>(m_bridge->pid());
    record.host = "127.0.0.1";
    record.port = m_bridge_port;
    record.url = "http://127.0.0.1:" + std::to_string(m_bridge_port);
    record.server_path = server_script().string();
    record.started_at = "unix-ms:1";
    ASSERT_TRUE(state::write_web_server_record(state::state_layout_for_root(m_home), record).ok());

    zorla::testing::DaemonProcess daemon(
        m_home, {"--port", "0"}, m_dir.path(), "daemon",
        {{"VARNHOLT_USER_CONFIG_PATH", m_user_config.string()},
         {"VARNHOLT_ZORLA_VARNHOLT_BIN", zorla::testing::fake_harness()}});
    const auto daemon_port = daemon.wait_until_serving();
    ASSERT_TRUE(daemon_port.has_value()) << daemon.standard_error();
    std::string context;
    const auto send = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
        return send_request(*daemon_port, method, path, {"x-zorla-context: " + context}, body);
    };

    // Not signed in: no private route.
    context = signed_out.at("generation");
    EXPECT_EQ(send("GET", "/queue").status, 409);

    replace_file(m_user_config, signed_in("token-one"));
    const json ready = wait_for_receipt("ready");
    ASSERT_TRUE(ready.is_object());
    context = ready.at("generation");

    const HttpAnswer queued = send("POST", "/queue", R"({"prompt":"write the tests"})");
    ASSERT_EQ(queued.status, 201) << queued.body;
    const std::string item = json::parse(queued.body).at("id");
    const HttpAnswer listed = send("GET", "/queue");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find(item), std::string::npos) << listed.body;
    EXPECT_NE(listed.body.find("write the tests"), std::string::npos) << listed.body;
    // The item lives in the dataset the broker selected.
    EXPECT_TRUE(fs::exists(fs::path(ready.at("dataRoot").get<std::string>()) / "queue")) << ready.dump();

    const HttpAnswer started = send("POST", "/runs", R"({"prompt":"exit:0","agentId":"a1"})");
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string run_id = json::parse(started.body).at("id");
    json run;
    EXPECT_TRUE(eventually(
        [&] {
            const HttpAnswer found = send("GET", "/runs/" + run_id);
            if (found.status != 200) return false;
            run = json::parse(found.body);
            return run.at("status") != "queued" && run.at("status") != "running";
        },
        60s))
        << run.dump();
    EXPECT_EQ(run.value("status", ""), "completed") << run.dump();
    EXPECT_EQ(run.value("exitCode", -1), 0) << run.dump();

    const std::string channels = R"({"channels":[{"id":"c1","name":"General"}],"threads":[],"updatedAt":"t1"})";
    const HttpAnswer put = send("PUT", "/channels", channels);
    EXPECT_EQ(put.status, 200) << put.body << daemon.standard_error() << m_bridge->standard_output();
    const fs::path channels_file = fs::path(ready.at("dataRoot").get<std::string>()) / "channels.json";
    ASSERT_TRUE(fs::exists(channels_file));
    EXPECT_EQ(json::parse(read_file(channels_file)).at("channels").at(0).at("id"), "c1");
    const HttpAnswer got = send("GET", "/channels");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(json::parse(got.body).at("updatedAt"), "t1") << got.body;

    // Signed out: a new generation, and the old context is refused.
    replace_file(m_user_config, R"({"auth":{"user":{"email":"maker@example.test","name":"Maker"}}})");
    const json out = wait_for_receipt("signed-out", {signed_out.at("generation")});
    EXPECT_NE(out.at("generation"), ready.at("generation"));
    EXPECT_EQ(send("GET", "/queue").status, 409);
    EXPECT_EQ(send("PUT", "/channels", channels).status, 409);

    // Signed in with another token: another generation, the same dataset.
    replace_file(m_user_config, signed_in("token-two"));
    const json again = wait_for_receipt("ready", {ready.at("generation")});
    EXPECT_NE(again.at("credentialFingerprint"), ready.at("credentialFingerprint"));
    EXPECT_EQ(again.at("datasetId"), ready.at("datasetId"));
    EXPECT_EQ(send("GET", "/queue").status, 409) << "the first token's context";
    context = again.at("generation");
    const HttpAnswer relisted = send("GET", "/queue");
    EXPECT_EQ(relisted.status, 200) << relisted.body;
    EXPECT_NE(relisted.body.find(item), std::string::npos) << relisted.body;
}

}  // namespace
}  // namespace zorla::testing
