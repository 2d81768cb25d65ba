/*
 * Tests for how the daemon's configuration is built: its defaults, how one partial layer merges
 * into a full configuration, the order of the layers (user file, administrator file, environment,
 * command line), the environment variables and their fallbacks, read and parse failures, the
 * owner-checked configuration and a few small helpers. ConfigTest unsets every configuration
 * variable and points the administrator file into a temporary folder, so load_effective_config
 * sees only what each test sets. Table-driven cases build their expectation by editing a copy of
 * default_config(), so each case names only what differs. OwnerConfigTest signs in through an
 * ownership fixture and resolves the ownership context before any check runs.
 */
#include "state/config.hpp"

#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace zorla::state {

// Failures show the settings rather than the bytes of the record.
void PrintTo(const ZorlaConfig& c, std::ostream* out) {
    // Absent optionals print as the bare word absent and present ones in quotes, so an empty
    // string ("") and an unset setting look different in a failure message.
    const auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("absent"); };
    *out << "{host \"" << c.host << "\", port " << c.port << ", fixedPort "
         << (c.fixed_port ? std::to_string(*c.fixed_port) : "absent") << ", openUrl \"" << c.open_url
         << "\", hostedUiUrl " << text(c.hosted_ui_url) << ", proxyUrl " << text(c.proxy_url) << ", apiGatewayUrl "
         << text(c.api_gateway_url) << ", apiBaseUrl \"" << c.api_base_url << "\", apiAuthToken "
         << text(c.api_auth_token) << ", companySecret " << text(c.company_secret) << ", updateChannel \""
         << c.update_channel << "\", launchAtLoginPolicy \"" << c.launch_at_login_policy << "\", telemetryPolicy \""
         << c.telemetry_policy << "\", accountEmail " << text(c.account_email) << ", planState \"" << c.plan_state
         << "\"}";
}

namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

/// Every variable the configuration reads, so that a test sees only the
/// ones it sets itself.
const char* const k_config_variables[] = {
    "VARNHOLT_ZORLA_HOST",
    "VARNHOLT_ZORLA_PORT",
    "VARNHOLT_ZORLA_FIXED_PORT",
    "VARNHOLT_ZORLA_OPEN_URL",
    "VARNHOLT_ZORLA_HOSTED_UI_URL",
    "VARNHOLT_ZORLA_PROXY_URL",
    "VARNHOLT_ZORLA_API_GATEWAY_URL",
    "VARNHOLT_ZORLA_API_BASE_URL",
    "VARNHOLT_API_URL",
    "VARNHOLT_ZORLA_API_AUTH_TOKEN",
    "VARNHOLT_ZORLA_AUTH_TOKEN",
    "VARNHOLT_TOKEN",
    "VARNHOLT_ZORLA_COMPANY_SECRET",
    "VARNHOLT_SECRET",
    "VARNHOLT_ZORLA_UPDATE_CHANNEL",
    "VARNHOLT_ZORLA_LAUNCH_AT_LOGIN_POLICY",
    "VARNHOLT_ZORLA_TELEMETRY_POLICY",
    "VARNHOLT_ZORLA_ACCOUNT_EMAIL",
    "VARNHOLT_ZORLA_PLAN_STATE",
    "VARNHOLT_ZORLA_ADMIN_CONFIG",
};

/// A state directory of its own and a clean configuration environment. The
/// administrator's file is pointed into the temporary folder (missing unless
/// a test writes it) so that no test reads the machine's own.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() {
        // A std::list is used because emplace_back constructs each ScopedEnv in place, so no guard
        // is ever moved or copied while it holds a variable.
        for (const char* name : k_config_variables) m_env.emplace_back(name, std::nullopt);
        set("VARNHOLT_ZORLA_ADMIN_CONFIG", admin_file().string());
    }
    // Newest first, so that a variable set twice gets its first value back.
    ~ConfigTest() override {
        while (!m_env.empty()) m_env.pop_back();
    }

    // Setting a name again adds a new guard instead of replacing the old one. While both live, the
    // newest value is in force, and the list only grows during a test.
    void set(const std::string& name, const std::optional<std::string>& value) { m_env.emplace_back(name, value); }

    // The layout is worked out anew on each call from m_dir/state. The state folder is not created
    // here, so the user file stays missing until a test writes it.
    StateLayout layout() const { return state_layout_for_root(m_dir / "state"); }
    fs::path config_file() const { return layout().config_file; }
    // Only a path. Nothing creates it, so the administrator layer is missing unless a test writes
    // this file.
    fs::path admin_file() const { return m_dir / "admin" / "config.json"; }
    const TempDir& dir() const { return m_dir; }

    // On failure the error is recorded and defaults are returned, so the test goes on and its
    // later comparisons fail too, instead of reading a value from an error result.
    ZorlaConfig load(const PartialZorlaConfig& command_line = {}) {
        auto config = load_effective_config(layout(), command_line);
        EXPECT_TRUE(config.ok()) << config.error().to_string();
        return config.ok() ? *config : ZorlaConfig{};
    }

    // Success comes back as the word loaded, so comparing it with an expected error text fails
    // with a readable message.
    std::string load_error() {
        auto config = load_effective_config(layout(), {});
        if (config.ok()) return "loaded";
        return config.error().to_string();
    }

private:
    TempDir m_dir;
    // Destroyed by the destructor before m_dir, so every variable is restored while the temporary
    // folder still exists.
    std::list<ScopedEnv> m_env;
};

// ---- defaults ------------------------------------------------------------------------

TEST_F(ConfigTest, NothingGivenGivesTheDefaults) {
    // The defaults are checked field by field first, so a wrong default shows which setting it is,
    // not just that two whole configurations differ.
    const ZorlaConfig defaults = default_config();
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 19821);
    EXPECT_EQ(defaults.fixed_port, std::nullopt);
    EXPECT_EQ(defaults.open_url, "http://127.0.0.1:19821");
    EXPECT_EQ(defaults.hosted_ui_url, std::nullopt);
    EXPECT_EQ(defaults.proxy_url, std::nullopt);
    EXPECT_EQ(defaults.api_gateway_url, std::nullopt);
    // Only the scheme of the default API base is checked here. The full text appears in the config
    // view test.
    EXPECT_TRUE(defaults.api_base_url.starts_with("https://"));
    EXPECT_EQ(defaults.api_auth_token, std::nullopt);
    EXPECT_EQ(defaults.company_secret, std::nullopt);
    EXPECT_EQ(defaults.update_channel, "stable");
    EXPECT_EQ(defaults.launch_at_login_policy, "user-controlled");
    EXPECT_EQ(defaults.telemetry_policy, "local-buffered");
    EXPECT_EQ(defaults.account_email, std::nullopt);
    EXPECT_EQ(defaults.plan_state, "unknown");

    // With no user file, a missing administrator file and no variables set, loading gives exactly
    // the defaults.
    EXPECT_EQ(load(), defaults);
}

// ---- merging one layer after another ---------------------------------------------------

struct MergeCase {
    const char* name;
    std::vector<PartialZorlaConfig> layers;
    // Edits a copy of default_config() into the expected result. A lambda that does nothing means
    // the layers must leave the defaults unchanged.
    std::function<void(ZorlaConfig&)> expect;
};

// Fills a fresh partial layer through the lambda, so a table entry can set just the fields it
// needs inline.
PartialZorlaConfig layer(std::function<void(PartialZorlaConfig&)> fill) {
    PartialZorlaConfig result;
    fill(result);
    return result;
}

TEST(ApplyPartialConfig, MergesSettingBySetting) {
    const MergeCase cases[] = {
        {"empty layer", {PartialZorlaConfig{}}, [](ZorlaConfig&) {}},
        {"host trimmed", {layer([](auto& l) { l.host = "  example.test\t"; })},
         [](ZorlaConfig& c) { c.host = "example.test"; }},
        {"host trimmed of Unicode white space", {layer([](auto& l) { l.host = "\u3000h\u00a0\u2028"; })},
         [](ZorlaConfig& c) { c.host = "h"; }},
        {"blank host ignored", {layer([](auto& l) { l.host = "  "; })}, [](ZorlaConfig&) {}},
        {"empty host ignored", {layer([](auto& l) { l.host = ""; })}, [](ZorlaConfig&) {}},
        {"port", {layer([](auto& l) { l.port = 0; })}, [](ZorlaConfig& c) { c.port = 0; }},
        {"fixedPort sets port", {layer([](auto& l) { l.fixed_port = 20000; })},
         [](ZorlaConfig& c) {
             // A fixed port also moves the port to the same value.
             c.fixed_port = 20000;
             c.port = 20000;
         }},
        {"port beats fixedPort of the same layer", {layer([](auto& l) {
             // Within one layer an explicit port wins over the port the fixed port would set, so
             // fixed_port and port may differ.
             l.fixed_port = 20000;
             l.port = 20001;
         })},
         [](ZorlaConfig& c) {
             c.fixed_port = 20000;
             c.port = 20001;
         }},
        {"later port-only layer keeps fixedPort",
         {layer([](auto& l) { l.fixed_port = 20000; }), layer([](auto& l) { l.port = 20002; })},
         [](ZorlaConfig& c) {
             // A later layer that sets only the port keeps the earlier fixed port, so the two now
             // differ: 20000 and 20002.
             c.fixed_port = 20000;
             c.port = 20002;
         }},
        {"later fixedPort replaces port",
         {layer([](auto& l) { l.port = 20002; }), layer([](auto& l) { l.fixed_port = 20003; })},
         [](ZorlaConfig& c) {
             // A later fixed port overrides the earlier port, so both become 20003.
             c.fixed_port = 20003;
             c.port = 20003;
         }},
        {"hostedUiUrl sets openUrl", {layer([](auto& l) { l.hosted_ui_url = " https://ui.example/app/ "; })},
         [](ZorlaConfig& c) {
             // The hosted UI URL is trimmed of its spaces and copied into open_url.
             c.hosted_ui_url = "https://ui.example/app/";
             c.open_url = "https://ui.example/app/";
         }},
        {"openUrl of the same layer wins", {layer([](auto& l) {
             l.hosted_ui_url = "https://ui.example";
             l.open_url = "http://open.example";
         })},
         [](ZorlaConfig& c) {
             // An open URL in the same layer wins over the one the hosted UI URL would give.
             c.hosted_ui_url = "https://ui.example";
             c.open_url = "http://open.example";
         }},
        {"blank openUrl does not stop hostedUiUrl", {layer([](auto& l) {
             l.hosted_ui_url = "https://ui.example";
             l.open_url = " ";
         })},
         [](ZorlaConfig& c) {
             // A blank open URL counts as absent, so the hosted UI URL still decides open_url.
             c.hosted_ui_url = "https://ui.example";
             c.open_url = "https://ui.example";
         }},
        {"later openUrl-only layer changes openUrl alone",
         {layer([](auto& l) { l.hosted_ui_url = "https://ui.example"; }),
          layer([](auto& l) { l.open_url = "http://open.example"; })},
         [](ZorlaConfig& c) {
             // A later layer with only an open URL changes open_url and leaves the earlier hosted
             // UI URL in place.
             c.hosted_ui_url = "https://ui.example";
             c.open_url = "http://open.example";
         }},
        {"blank hostedUiUrl ignored", {layer([](auto& l) { l.hosted_ui_url = ""; })}, [](ZorlaConfig&) {}},
        {"blank openUrl ignored", {layer([](auto& l) { l.open_url = "\t"; })}, [](ZorlaConfig&) {}},
        {"proxyUrl trimmed", {layer([](auto& l) { l.proxy_url = " http://proxy:3128 "; })},
         [](ZorlaConfig& c) { c.proxy_url = "http://proxy:3128"; }},
        {"blank proxyUrl clears",
         {layer([](auto& l) { l.proxy_url = "http://proxy:3128"; }), layer([](auto& l) { l.proxy_url = "  "; })},
         [](ZorlaConfig&) {}},
        {"apiGatewayUrl without its slashes sets apiBaseUrl",
         {layer([](auto& l) { l.api_gateway_url = " https://gw.example/v1/// "; })},
         [](ZorlaConfig& c) {
             c.api_gateway_url = "https://gw.example/v1";
             c.api_base_url = "https://gw.example/v1";
         }},
        {"apiBaseUrl of the same layer wins", {layer([](auto& l) {
             l.api_gateway_url = "https://gw.example/";
             l.api_base_url = "https://api.example//";
         })},
         [](ZorlaConfig& c) {
             // Both URLs lose their trailing slashes, and the same layer's apiBaseUrl wins over
             // the base the gateway would set.
             c.api_gateway_url = "https://gw.example";
             c.api_base_url = "https://api.example";
         }},
        {"apiBaseUrl without trailing slashes", {layer([](auto& l) { l.api_base_url = "https://api.example/v1/"; })},
         [](ZorlaConfig& c) { c.api_base_url = "https://api.example/v1"; }},
        {"slashes-only URLs become empty", {layer([](auto& l) { l.api_gateway_url = " // "; })},
         [](ZorlaConfig& c) {
             // " // " is not blank, so it is applied: trimming leaves "//", and stripping the
             // slashes leaves "". Both settings end up empty but set. A blank value would have
             // been ignored.
             c.api_gateway_url = "";
             c.api_base_url = "";
         }},
        {"blank apiBaseUrl ignored", {layer([](auto& l) { l.api_base_url = " "; })}, [](ZorlaConfig&) {}},
        {"blank apiGatewayUrl ignored and does not clear",
         {layer([](auto& l) { l.api_gateway_url = "https://gw.example"; }),
          layer([](auto& l) { l.api_gateway_url = ""; })},
         [](ZorlaConfig& c) {
             // A blank gateway URL is ignored, so it does not clear an earlier one. A blank proxy
             // URL or blank credentials, by contrast, clear earlier values.
             c.api_gateway_url = "https://gw.example";
             c.api_base_url = "https://gw.example";
         }},
        {"credentials trimmed", {layer([](auto& l) {
             l.api_auth_token = " token ";
             l.company_secret = " secret ";
         })},
         [](ZorlaConfig& c) {
             // Credentials are trimmed like the other text settings.
             c.api_auth_token = "token";
             c.company_secret = "secret";
         }},
        {"blank credentials clear",
         {layer([](auto& l) {
              l.api_auth_token = "token";
              l.company_secret = "secret";
          }),
          layer([](auto& l) {
              // Blank credentials in a later layer reset both back to absent, which is their
              // default.
              l.api_auth_token = "";
              l.company_secret = " \n";
          })},
         [](ZorlaConfig&) {}},
        {"policies and channel trimmed", {layer([](auto& l) {
             l.update_channel = " beta ";
             l.launch_at_login_policy = " always ";
             l.telemetry_policy = " off ";
             l.plan_state = " pro ";
         })},
         [](ZorlaConfig& c) {
             // Channel, policies and plan state are all trimmed.
             c.update_channel = "beta";
             c.launch_at_login_policy = "always";
             c.telemetry_policy = "off";
             c.plan_state = "pro";
         }},
        {"blank policies and channel ignored", {layer([](auto& l) {
             // Blank values for these four are ignored, so the defaults stay: stable,
             // user-controlled, local-buffered, unknown.
             l.update_channel = "";
             l.launch_at_login_policy = " ";
             l.telemetry_policy = "";
             l.plan_state = "\t";
         })},
         [](ZorlaConfig&) {}},
        {"accountEmail trimmed", {layer([](auto& l) { l.account_email = " maker@example.test "; })},
         [](ZorlaConfig& c) { c.account_email = "maker@example.test"; }},
        {"blank accountEmail clears",
         {layer([](auto& l) { l.account_email = "maker@example.test"; }), layer([](auto& l) { l.account_email = ""; })},
         [](ZorlaConfig&) {}},
        {"absent settings leave earlier values",
         {layer([](auto& l) {
              // A later empty layer changes nothing that an earlier layer set.
              l.host = "h";
              l.proxy_url = "p";
              l.account_email = "e";
          }),
          PartialZorlaConfig{}},
         [](ZorlaConfig& c) {
             c.host = "h";
             c.proxy_url = "p";
             c.account_email = "e";
         }},
    };
    // Each case starts from the defaults and applies its layers in order, the same way the loader
    // stacks files, environment and command line.
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZorlaConfig config = default_config();
        for (const PartialZorlaConfig& l : c.layers) apply_partial_config(config, l);
        ZorlaConfig expected = default_config();
        c.expect(expected);
        EXPECT_EQ(config, expected);
    }
}

// ---- the layers in order ---------------------------------------------------------------

TEST_F(ConfigTest, LaterLayersWin) {
    // The user file sets three keys and the administrator file two, so each setting shows which
    // layer supplied it.
    write_file(config_file(), R"({"host":"user.example","updateChannel":"user","planState":"user"})");
    write_file(admin_file(), R"({"host":"admin.example","updateChannel":"admin"})");
    set("VARNHOLT_ZORLA_HOST", "env.example");
    PartialZorlaConfig command_line;
    command_line.host = "cli.example";

    ZorlaConfig config = load(command_line);
    // The command line is the top layer.
    EXPECT_EQ(config.host, "cli.example");
    // The administrator file beats the user file for the channel, while planState comes from the
    // user file because only that file sets it.
    EXPECT_EQ(config.update_channel, "admin");
    EXPECT_EQ(config.plan_state, "user");
    // open_url was never set explicitly, so it follows the host that won.
    EXPECT_EQ(config.open_url, "http://cli.example:19821");

    // Without the command line, the environment wins.
    EXPECT_EQ(load().host, "env.example");
    set("VARNHOLT_ZORLA_HOST", std::nullopt);
    // With the variable unset, the administrator file is next in line.
    EXPECT_EQ(load().host, "admin.example");
    set("VARNHOLT_ZORLA_ADMIN_CONFIG", (dir() / "no-such-admin.json").string());
    // Pointing the administrator variable at a missing file drops that layer, and the user file's
    // host shows through.
    EXPECT_EQ(load().host, "user.example");
}

TEST_F(ConfigTest, OpenUrlFollowsHostAndPortWhileItIsTheDefault) {
    set("VARNHOLT_ZORLA_PORT", "19900");
    // open_url is still the default, so it follows the port from the environment.
    EXPECT_EQ(load().open_url, "http://127.0.0.1:19900");

    // The default text written out explicitly behaves like the default.
    write_file(config_file(), R"({"openUrl":" http://127.0.0.1:19821 ","host":"0.0.0.0"})");
    EXPECT_EQ(load().open_url, "http://0.0.0.0:19900");

    write_file(config_file(), R"({"openUrl":"http://ui.example:3000"})");
    // A different URL is kept as it stands, whatever the host and port are.
    EXPECT_EQ(load().open_url, "http://ui.example:3000");

    PartialZorlaConfig command_line;
    command_line.open_url = "http://127.0.0.1:19821";
    command_line.fixed_port = 20010;
    // The user file still holds the custom URL from above. Giving the default text again on the
    // command line brings back the following behaviour, and the fixed port 20010 now shows up in
    // open_url.
    EXPECT_EQ(load(command_line).open_url, "http://127.0.0.1:20010");
}

TEST_F(ConfigTest, FixedPortAndPortAcrossFiles) {
    // Both keys are in one file, so port 20001 wins for the port, and fixed_port keeps 20000.
    write_file(config_file(), R"({"fixedPort":20000,"port":20001})");
    ZorlaConfig config = load();
    EXPECT_EQ(config.fixed_port, 20000);
    EXPECT_EQ(config.port, 20001);
    // open_url follows the port that won, not the fixed port.
    EXPECT_EQ(config.open_url, "http://127.0.0.1:20001");

    write_file(config_file(), R"({"fixedPort":20000})");
    set("VARNHOLT_ZORLA_PORT", "20005");
    // The environment is a later layer than the file and sets only the port, so the file's fixed
    // port is kept next to the new port.
    config = load();
    EXPECT_EQ(config.fixed_port, 20000);
    EXPECT_EQ(config.port, 20005);
}

// Every key is spelt as it is in the file, and an unknown key with any JSON value is ignored
// rather than refused.
TEST_F(ConfigTest, ReadsEveryKeyOfTheFiles) {
    write_file(config_file(), R"({
  "host": " 0.0.0.0 ", "port": 1, "fixedPort": 2, "openUrl": "http://open", "hostedUiUrl": "http://ui",
  "proxyUrl": "http://proxy", "apiGatewayUrl": "https://gw/", "apiBaseUrl": "https://api/",
  "apiAuthToken": "t", "companySecret": "s", "updateChannel": "beta", "launchAtLoginPolicy": "never",
  "telemetryPolicy": "off", "accountEmail": "e@x", "planState": "pro", "unknownKey": [1, {"x": null}]
})");
    // Starts from ZorlaConfig{}, whose host and port are the same defaults as default_config()
    // (see ConfigLocalUrl below).
    ZorlaConfig expected;
    expected.host = "0.0.0.0";
    expected.port = 1;
    // port and fixedPort are in the same file, so the explicit port 1 wins over the fixed port 2.
    expected.fixed_port = 2;
    expected.open_url = "http://open";
    expected.hosted_ui_url = "http://ui";
    expected.proxy_url = "http://proxy";
    // The trailing slash is stripped, and the explicit apiBaseUrl of the same file wins over the
    // gateway.
    expected.api_gateway_url = "https://gw";
    expected.api_base_url = "https://api";
    expected.api_auth_token = "t";
    expected.company_secret = "s";
    expected.update_channel = "beta";
    expected.launch_at_login_policy = "never";
    expected.telemetry_policy = "off";
    expected.account_email = "e@x";
    expected.plan_state = "pro";
    EXPECT_EQ(load(), expected);
}

// ---- the environment ---------------------------------------------------------------------

struct EnvCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    /// `config.json` written first, when not null.
    const char* config_json;
    // Edits a copy of the defaults into the expected configuration, as in MergeCase.
    std::function<void(ZorlaConfig&)> expect;
};

TEST_F(ConfigTest, EnvironmentLayer) {
    const EnvCase cases[] = {
        {"host", {{"VARNHOLT_ZORLA_HOST", " ::1 "}}, nullptr,
         [](ZorlaConfig& c) {
             c.host = "::1";
             // The host goes into open_url exactly as given, with no brackets around the IPv6
             // address.
             c.open_url = "http://::1:19821";
         }},
        {"blank host", {{"VARNHOLT_ZORLA_HOST", "   "}}, nullptr, [](ZorlaConfig&) {}},
        {"port", {{"VARNHOLT_ZORLA_PORT", "19900"}}, nullptr,
         [](ZorlaConfig& c) {
             c.port = 19900;
             c.open_url = "http://127.0.0.1:19900";
         }},
        {"port with plus and zeros", {{"VARNHOLT_ZORLA_PORT", "+0080"}}, nullptr,
         [](ZorlaConfig& c) {
             // A leading plus and leading zeros are accepted: "+0080" gives port 80.
             c.port = 80;
             c.open_url = "http://127.0.0.1:80";
         }},
        {"port 65535", {{"VARNHOLT_ZORLA_PORT", "65535"}}, nullptr,
         [](ZorlaConfig& c) {
             // 65535 is the highest accepted port. 65536 is refused in the test further down.
             c.port = 65535;
             c.open_url = "http://127.0.0.1:65535";
         }},
        {"fixed port", {{"VARNHOLT_ZORLA_FIXED_PORT", "20000"}}, nullptr,
         [](ZorlaConfig& c) {
             c.fixed_port = 20000;
             c.port = 20000;
             c.open_url = "http://127.0.0.1:20000";
         }},
        {"openUrl", {{"VARNHOLT_ZORLA_OPEN_URL", " http://open "}}, nullptr,
         [](ZorlaConfig& c) { c.open_url = "http://open"; }},
        {"hostedUiUrl", {{"VARNHOLT_ZORLA_HOSTED_UI_URL", "https://ui"}}, nullptr,
         [](ZorlaConfig& c) {
             c.hosted_ui_url = "https://ui";
             c.open_url = "https://ui";
         }},
        {"proxyUrl", {{"VARNHOLT_ZORLA_PROXY_URL", "http://proxy"}}, nullptr,
         [](ZorlaConfig& c) { c.proxy_url = "http://proxy"; }},
        {"empty proxyUrl clears the file's", {{"VARNHOLT_ZORLA_PROXY_URL", ""}}, R"({"proxyUrl":"http://p"})",
         [](ZorlaConfig&) {}},
        {"apiGatewayUrl", {{"VARNHOLT_ZORLA_API_GATEWAY_URL", "https://gw/"}}, nullptr,
         [](ZorlaConfig& c) {
             c.api_gateway_url = "https://gw";
             c.api_base_url = "https://gw";
         }},
        {"apiBaseUrl", {{"VARNHOLT_ZORLA_API_BASE_URL", "https://api/"}, {"VARNHOLT_API_URL", "https://other"}},
         nullptr, [](ZorlaConfig& c) { c.api_base_url = "https://api"; }},
        {"apiBaseUrl fallback", {{"VARNHOLT_API_URL", " https://fallback/ "}}, nullptr,
         [](ZorlaConfig& c) { c.api_base_url = "https://fallback"; }},
        {"empty apiBaseUrl is given: the fallback is not read",
         {{"VARNHOLT_ZORLA_API_BASE_URL", ""}, {"VARNHOLT_API_URL", "https://other"}},
         R"({"apiBaseUrl":"https://file"})",
         [](ZorlaConfig& c) { c.api_base_url = "https://file"; }},
        {"blank apiBaseUrl is given too",
         {{"VARNHOLT_ZORLA_API_BASE_URL", "  "}, {"VARNHOLT_API_URL", "https://other"}}, nullptr, [](ZorlaConfig&) {}},
        {"apiBaseUrl that is not UTF-8 is not given",
         {{"VARNHOLT_ZORLA_API_BASE_URL", "https://\xff"}, {"VARNHOLT_API_URL", "https://fallback"}}, nullptr,
         [](ZorlaConfig& c) { c.api_base_url = "https://fallback"; }},
        {"token",
         {{"VARNHOLT_ZORLA_API_AUTH_TOKEN", " t1 "}, {"VARNHOLT_ZORLA_AUTH_TOKEN", "t2"}, {"VARNHOLT_TOKEN", "t3"}},
         nullptr, [](ZorlaConfig& c) { c.api_auth_token = "t1"; }},
        {"token second name", {{"VARNHOLT_ZORLA_AUTH_TOKEN", "t2"}, {"VARNHOLT_TOKEN", "t3"}}, nullptr,
         [](ZorlaConfig& c) { c.api_auth_token = "t2"; }},
        {"token third name", {{"VARNHOLT_TOKEN", "t3"}}, nullptr, [](ZorlaConfig& c) { c.api_auth_token = "t3"; }},
        {"empty token is given and clears the file's",
         {{"VARNHOLT_ZORLA_API_AUTH_TOKEN", ""}, {"VARNHOLT_TOKEN", "t3"}}, R"({"apiAuthToken":"file"})",
         [](ZorlaConfig&) {}},
        {"empty second token name stops the third", {{"VARNHOLT_ZORLA_AUTH_TOKEN", ""}, {"VARNHOLT_TOKEN", "t3"}},
         R"({"apiAuthToken":"file"})", [](ZorlaConfig&) {}},
        {"company secret", {{"VARNHOLT_ZORLA_COMPANY_SECRET", "s1"}, {"VARNHOLT_SECRET", "s2"}}, nullptr,
         [](ZorlaConfig& c) { c.company_secret = "s1"; }},
        {"company secret fallback", {{"VARNHOLT_SECRET", " s2 "}}, nullptr,
         [](ZorlaConfig& c) { c.company_secret = "s2"; }},
        {"blank company secret clears the file's and stops the fallback",
         {{"VARNHOLT_ZORLA_COMPANY_SECRET", " "}, {"VARNHOLT_SECRET", "s2"}}, R"({"companySecret":"file"})",
         [](ZorlaConfig&) {}},
        {"update channel", {{"VARNHOLT_ZORLA_UPDATE_CHANNEL", "beta"}}, nullptr,
         [](ZorlaConfig& c) { c.update_channel = "beta"; }},
        {"launch-at-login policy", {{"VARNHOLT_ZORLA_LAUNCH_AT_LOGIN_POLICY", "always"}}, nullptr,
         [](ZorlaConfig& c) { c.launch_at_login_policy = "always"; }},
        {"telemetry policy", {{"VARNHOLT_ZORLA_TELEMETRY_POLICY", "off"}}, nullptr,
         [](ZorlaConfig& c) { c.telemetry_policy = "off"; }},
        {"empty telemetry policy ignored", {{"VARNHOLT_ZORLA_TELEMETRY_POLICY", ""}}, nullptr, [](ZorlaConfig&) {}},
        {"account email", {{"VARNHOLT_ZORLA_ACCOUNT_EMAIL", " e@x "}}, nullptr,
         [](ZorlaConfig& c) { c.account_email = "e@x"; }},
        {"empty account email clears the file's", {{"VARNHOLT_ZORLA_ACCOUNT_EMAIL", ""}}, R"({"accountEmail":"e@x"})",
         [](ZorlaConfig&) {}},
        {"plan state", {{"VARNHOLT_ZORLA_PLAN_STATE", "pro"}}, nullptr, [](ZorlaConfig& c) { c.plan_state = "pro"; }},
    };
    // Each case sets its own variables in a list that is destroyed at the end of the loop body, so
    // no variable leaks into the next case.
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<ScopedEnv> variables;
        for (const auto& [name, value] : c.variables) variables.emplace_back(name, value);
        // The user file may not exist from the last case, so the error from removing it is
        // ignored.
        std::error_code ignored;
        fs::remove(config_file(), ignored);
        if (c.config_json != nullptr) write_file(config_file(), c.config_json);
        ZorlaConfig expected = default_config();
        c.expect(expected);
        EXPECT_EQ(load(), expected);
    }
}

// The file's port is in place so it can be seen that a bad variable leaves it alone.
TEST_F(ConfigTest, PortVariablesThatDoNotParseAreIgnored) {
    write_file(config_file(), R"({"port":20000})");
    // These are refused: empty, negative, above 65535, surrounding spaces (ports are not trimmed,
    // unlike text settings), trailing letters, a lone plus, a double plus, hex and words.
    for (const char* value : {"", "-1", "70000", "65536", " 8080", "8080 ", "80a", "+", "++80", "0x50", "abc"}) {
        SCOPED_TRACE(value);
        const ScopedEnv port("VARNHOLT_ZORLA_PORT", value);
        const ScopedEnv fixed_port("VARNHOLT_ZORLA_FIXED_PORT", value);
        const ZorlaConfig config = load();
        // The value is refused but loading still succeeds, with the file's port and no fixed port.
        EXPECT_EQ(config.port, 20000);
        EXPECT_EQ(config.fixed_port, std::nullopt);
    }
}

// ---- configuration files ---------------------------------------------------------------

TEST_F(ConfigTest, FileThatDoesNotReadStopsTheLoad) {
    // A failure names the file and says whether it could not be read or could not be parsed, and
    // it stops the whole load.
    const std::string user = config_file().string();
    const std::string admin = admin_file().string();
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string error;
    };
    const Case cases[] = {
        {"syntax error on the third line",
         [&] { write_file(config_file(), "{\n  \"host\": \"a\",\n  \"port\": 1 2\n}\n"); },
         "parse " + user + ": expected `,` or `}` at line 3 column 13"},
        {"bare number",
         [&] { write_file(config_file(), "42"); },
         "parse " + user + ": invalid type: integer `42`, expected struct PartialZorlaConfig at line 1 column 2"},
        {"port out of range",
         [&] { write_file(config_file(), R"({"port":65536})"); },
         "parse " + user + ": invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {"folder",
         [&] { fs::create_directories(config_file()); },
         "read " + user + ": Is a directory (os error 21)"},
        {"not UTF-8",
         [&] { write_file(config_file(), "{\"host\":\"\xff\"}"); },
         "read " + user + ": not valid UTF-8 text"},
        {"damaged administrator file",
         [&] {
             // The user file is valid, so only the administrator file is damaged.
             write_file(config_file(), "{}");
             write_file(admin_file(), "{\"host\":");
         },
         "parse " + admin + ": EOF while parsing a value at line 1 column 8"},
        {"administrator folder",
         [&] { fs::create_directories(admin_file()); },
         "read " + admin + ": Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is needed because some cases leave a folder where a file is expected.
        fs::remove_all(config_file());
        fs::remove_all(admin_file());
        c.lay_out();
        EXPECT_EQ(load_error(), c.error);
    }
}

TEST_F(ConfigTest, ReadPartialConfigFile) {
    // A missing file is not an error. It gives no layer.
    auto missing = read_partial_config_file(dir() / "missing.json");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, std::nullopt);

    // A missing parent folder is treated the same as a missing file.
    auto in_missing_folder = read_partial_config_file(dir() / "no-folder" / "config.json");
    ASSERT_TRUE(in_missing_folder.ok());
    EXPECT_EQ(*in_missing_folder, std::nullopt);

    // Keys match only by exact spelling: "Host" and "fixed-port" are ignored. The blank host is
    // kept as it is, because trimming happens only when layers merge.
    write_file(dir() / "layer.json", R"({"host":"  ","Host":"x","fixed-port":1})");
    auto read = read_partial_config_file(dir() / "layer.json");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    PartialZorlaConfig expected;
    expected.host = "  ";
    EXPECT_EQ(*read, expected);

    // An empty file is a parse error, not a missing layer.
    write_file(dir() / "empty.json", "");
    auto empty = read_partial_config_file(dir() / "empty.json");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().to_string(),
              "parse " + (dir() / "empty.json").string() + ": EOF while parsing a value at line 1 column 0");
}

TEST_F(ConfigTest, AdministratorFile) {
    // The fixture has already pointed the administrator variable at this path, so writing the file
    // is enough to add the layer.
    write_file(admin_file(), R"({"telemetryPolicy":"off"})");
    EXPECT_EQ(load().telemetry_policy, "off");

    // A named file that is missing is skipped; the default path is not
    // tried in its place.
    set("VARNHOLT_ZORLA_ADMIN_CONFIG", (dir() / "missing.json").string());
    // The path is taken from the variable even though no file is there.
    EXPECT_EQ(admin_config_path(), dir() / "missing.json");
    // With the named file missing, the telemetry policy falls back to the default rather than to
    // any other file.
    EXPECT_EQ(load().telemetry_policy, "local-buffered");

    // The name is taken untrimmed.
    write_file(dir() / " spaced.json ", R"({"planState":"spaced"})");
    set("VARNHOLT_ZORLA_ADMIN_CONFIG", " " + (dir() / " spaced.json ").string());
    // The leading space is kept in the path.
    EXPECT_EQ(admin_config_path(), fs::path(" " + (dir() / " spaced.json ").string()));

    set("VARNHOLT_ZORLA_ADMIN_CONFIG", (dir() / " spaced.json ").string());
    // The untrimmed name is used when opening the file, so a name with spaces in it is read.
    EXPECT_EQ(load().plan_state, "spaced");

    set("VARNHOLT_ZORLA_ADMIN_CONFIG", "  ");
    // A blank variable counts as unset, and the fixed default path under /etc is used.
    EXPECT_EQ(admin_config_path(), fs::path("/etc/varnholt/zorla/config.json"));
    set("VARNHOLT_ZORLA_ADMIN_CONFIG", std::nullopt);
    EXPECT_EQ(admin_config_path(), fs::path("/etc/varnholt/zorla/config.json"));
}

// Here the user file would set both the policy and the host, and the test checks that it is never
// read.
TEST_F(ConfigTest, WithoutTheUserFileTelemetryIsOffUnlessALayerThatIsReadChoosesIt) {
    write_file(config_file(), R"({"telemetryPolicy":"local-buffered","host":"user.example"})");
    struct Case {
        const char* name;
        std::optional<std::string> admin;
        std::optional<std::string> environment;
        std::optional<std::string> command_line;
        std::string policy;
    };
    const Case cases[] = {
        {"no layer chooses", std::nullopt, std::nullopt, std::nullopt, "off"},
        {"administrator", R"({"telemetryPolicy":"local-buffered"})", std::nullopt, std::nullopt, "local-buffered"},
        {"environment", std::nullopt, "local-buffered", std::nullopt, "local-buffered"},
        {"command line over the environment", std::nullopt, "off", "remote", "remote"},
        {"a blank choice is none", std::nullopt, "  ", std::nullopt, "off"},
        {"administrator without a choice", R"({"planState":"admin"})", std::nullopt, std::nullopt, "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // fs::remove returns false when the file is missing, so the first case does not throw.
        fs::remove(admin_file());
        if (c.admin) write_file(admin_file(), *c.admin);
        set("VARNHOLT_ZORLA_TELEMETRY_POLICY", c.environment);
        PartialZorlaConfig command_line;
        command_line.telemetry_policy = c.command_line;
        // With UserConfigLayer::skip the user file is left out, and the telemetry policy becomes
        // "off" unless the administrator file, the environment or the command line sets it.
        auto config = load_effective_config(layout(), command_line, UserConfigLayer::skip);
        ASSERT_TRUE(config.ok()) << config.error().to_string();
        EXPECT_EQ(config->telemetry_policy, c.policy);
        // The host staying at its default shows that the user file was not read.
        EXPECT_EQ(config->host, "127.0.0.1");
    }
}

// ---- small operations ------------------------------------------------------------------

TEST(ConfigLocalUrl, JoinsHostAndPort) {
    ZorlaConfig config;
    // The local URL joins the host and port as they are, whatever open_url says.
    EXPECT_EQ(config_local_url(config), "http://127.0.0.1:19821");
    config.host = "localhost";
    config.port = 0;
    // Port 0 is used as it is.
    EXPECT_EQ(config_local_url(config), "http://localhost:0");
}

TEST(TelemetryEnabled, OnlyTheFourOffWordsInAnyCaseDisable) {
    ZorlaConfig config;
    // These four words turn telemetry off in any mix of upper and lower case.
    for (const char* policy : {"OFF", "off", "Disabled", "none", "FALSE"}) {
        config.telemetry_policy = policy;
        EXPECT_FALSE(telemetry_enabled(config)) << policy;
    }
    // Only exact words count: padding, "0", "no", an empty string and the other policies all leave
    // telemetry on.
    for (const char* policy : {" off", "off ", "0", "", "local-buffered", "no"}) {
        config.telemetry_policy = policy;
        EXPECT_TRUE(telemetry_enabled(config)) << policy;
    }
}

// ---- the owner's configuration -----------------------------------------------------------

/// A signed-in ownership tree whose issuer is `issuer`, resolved once.
class OwnerConfigTest : public ::testing::Test {
protected:
    // Every test starts signed in. sign_in can be called again to switch to another issuer.
    void SetUp() override { sign_in("https://id.example.test"); }

    void sign_in(const std::string& issuer) {
        testing::OwnershipFixtureOptions options;
        options.user_config_path = m_dir / "agent-cli" / "config.json";
        options.issuer = issuer;
        // emplace on the optional first destroys the earlier guard, so a second sign-in repoints
        // the variable instead of stacking a second guard.
        m_user_config.emplace("VARNHOLT_USER_CONFIG_PATH", options.user_config_path.string());
        auto fixture = testing::make_ownership_fixture(m_dir / "state", options);
        // An ASSERT inside a helper only returns from the helper, so the test body still runs
        // after a failure here.
        ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
        m_fixture = std::move(*fixture);
        // The context must be resolved after the fixture is written, because it is read from the
        // state folder the fixture has just filled.
        auto context = resolve_ownership_context(layout());
        ASSERT_TRUE(context.ok()) << context.error().to_string();
        ASSERT_TRUE(context->has_value());
        // The stored context is what verified() checks each configuration against.
        m_context = std::move(**context);
    }

    StateLayout layout() const { return state_layout_for_root(m_dir / "state"); }

    /// The daemon's configuration with account settings of its own, which
    /// the owner's configuration must not carry.
    static ZorlaConfig service_config(const std::string& api_base_url) {
        ZorlaConfig config;
        config.api_base_url = api_base_url;
        // Every account field is filled, so the test can see which ones the owner's values replace
        // or drop.
        config.api_auth_token = "configured-token";
        config.company_secret = "configured-secret";
        config.account_email = "configured@example.test";
        config.plan_state = "pro";
        config.proxy_url = "http://proxy.example:3128";
        // The proxy and the fixed port are not account settings and are expected to pass through
        // unchanged.
        config.fixed_port = 20000;
        return config;
    }

    // nullopt means the configuration was refused for this owner.
    std::optional<ZorlaConfig> verified(const std::string& api_base_url) const {
        return verified_config_for_owner(layout(), service_config(api_base_url), m_context);
    }

    TempDir m_dir;
    std::optional<ScopedEnv> m_user_config;
    testing::OwnershipFixture m_fixture;
    OwnershipContext m_context;
};

TEST_F(OwnerConfigTest, CarriesTheOwnersTokenAndEmail) {
    const auto config = verified("https://id.example.test");
    ASSERT_TRUE(config.has_value());
    ZorlaConfig expected = service_config("https://id.example.test");
    // The owner's token replaces the configured one, and the account email becomes the fixture's.
    expected.api_auth_token = m_fixture.token;
    expected.account_email = "maker@example.test";
    // The company secret is dropped and the plan state goes back to "unknown". The API base, proxy
    // and fixed port are kept.
    expected.company_secret.reset();
    expected.plan_state = "unknown";
    EXPECT_EQ(*config, expected);
}

TEST_F(OwnerConfigTest, ApiBaseMustBeTheIssuersOrigin) {
    // Accepted: the same origin, the explicit default port 443, a host in other letter case, and
    // an added path. Refused: another port, plain http, another host, any user info, no scheme,
    // and an empty string.
    const std::pair<const char*, bool> cases[] = {
        {"https://id.example.test", true},
        {"https://id.example.test:443", true},
        {"https://ID.Example.Test", true},
        {"https://id.example.test/v1", true},
        {"https://id.example.test:8443", false},
        {"http://id.example.test", false},
        {"https://other.example.test", false},
        {"https://maker@id.example.test", false},
        {"https://:secret@id.example.test", false},
        {"id.example.test", false},
        {"", false},
    };
    for (const auto& [api_base_url, accepted] : cases) {
        EXPECT_EQ(verified(api_base_url).has_value(), accepted) << api_base_url;
    }
}

TEST_F(OwnerConfigTest, LoopbackIssuerWithPort) {
    // Signing in again replaces the issuer for the rest of this test.
    sign_in("http://localhost:8787");
    EXPECT_TRUE(verified("http://localhost:8787").has_value());
    EXPECT_FALSE(verified("http://localhost").has_value());
    EXPECT_FALSE(verified("http://127.0.0.1:8787").has_value());
}

TEST_F(OwnerConfigTest, CredentialAndContextMustStillMatch) {
    ASSERT_TRUE(verified("https://id.example.test").has_value());

    OwnershipContext other_fingerprint = m_context;
    // A fingerprint of another token no longer matches the signed-in credential, so the
    // configuration is refused.
    other_fingerprint.credential_fingerprint = util::sha256_hex("another token");
    EXPECT_FALSE(verified_config_for_owner(layout(), service_config("https://id.example.test"), other_fingerprint));

    OwnershipContext other_generation = m_context;
    // Any other generation than the resolved one is refused too.
    other_generation.generation = "00000000-0000-4000-8000-000000000000";
    EXPECT_FALSE(verified_config_for_owner(layout(), service_config("https://id.example.test"), other_generation));

    // Signed out: no token, and no current context either.
    fs::remove(m_dir / "agent-cli" / "config.json");
    // Removing the user config file signs the owner out, so nothing is returned.
    EXPECT_FALSE(verified("https://id.example.test").has_value());
}

TEST(ConfigView, CopiesTheFifteenSettingsWithAbsentOnesAsNull) {
    ZorlaConfig config = default_config();
    // A fixed port is set so that the view shows a number where the default would give null.
    config.fixed_port = 20000;
    std::string out;
    // The view lists all fifteen settings in a fixed key order, and absent optionals are written
    // as null rather than left out.
    serialize_config_view(build_config_view(config), out);
    EXPECT_EQ(out,
              R"({"host":"127.0.0.1","port":19821,"fixedPort":20000,"openUrl":"http://127.0.0.1:19821",)"
              R"("hostedUiUrl":null,"proxyUrl":null,"apiGatewayUrl":null,"apiBaseUrl":"https://api.varnholt.com",)"
              R"("apiAuthToken":null,"companySecret":null,"updateChannel":"stable",)"
              R"("launchAtLoginPolicy":"user-controlled","telemetryPolicy":"local-buffered","accountEmail":null,)"
              R"("planState":"unknown"})");
}

}  // namespace
}  // namespace zorla::state
