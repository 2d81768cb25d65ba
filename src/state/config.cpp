/*
 * Builds the effective configuration in layers: defaults, then each configuration file read as a
 * partial layer, then the environment, then the command line. Each layer is merged by
 * apply_partial_config, so a later layer overrides only the settings it gives. File and
 * environment readers turn raw input into a PartialZorlaConfig. The merge trims texts, ignores
 * blanks or clears the clearable settings, and derives linked settings (port from fixedPort,
 * openUrl from hostedUiUrl, apiBaseUrl from apiGatewayUrl). Other helpers build the child
 * environment, the owner-verified copy that carries the sign-in token, and the view written back
 * as JSON.
 */
#include "state/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/child_process.hpp"
#include "platform/state_files.hpp"
#include "platform/text_file.hpp"
#include "records/events.hpp"
#include "state/records.hpp"
#include "state/user_config.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/url.hpp"

namespace zorla::state {

namespace fs = std::filesystem;

namespace {


// ---- reading a layer file ------------------------------------------------------------

// ---- merging -------------------------------------------------------------------------

/// The trimmed text of a given, non-blank setting.
std::optional<std::string> given_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // Trimming before the emptiness test makes "   " count as not given, while " a/ " gives "a/".
    const std::string_view trimmed = util::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// For settings that cannot be cleared, an absent or blank value leaves `target` as it was, so no
// layer can empty host or a policy.
void merge_text(std::string& target, const std::optional<std::string>& value) {
    if (auto text = given_text(value)) target = std::move(*text);
}

/// A clearable setting: a blank text resets it to absent.
void merge_clearable(std::optional<std::string>& target, const std::optional<std::string>& value) {
    // Absent means the layer did not mention the setting. A present value, even a blank one,
    // replaces target, so " " resets it to nullopt.
    if (!value) return;
    target = given_text(value);
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// ---- the environment layer -----------------------------------------------------------

/// A variable's value when it is present and valid UTF-8 (empty included).
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 counts as unset, so in first_given it does not stop the
    // search for a fallback.
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

/// The value of the first of `names` that is given; later names are not
/// looked at once one is given, even with an empty value.
std::optional<std::string> first_given(std::initializer_list<const char*> names) {
    // An earlier name with an empty but valid value still wins, and the merge then treats that
    // value as blank.
    for (const char* name : names) {
        if (auto value = environment_value(name)) return value;
    }
    return std::nullopt;
}

/// An unsigned 16-bit decimal: an optional '+', then one or more ASCII
/// digits, no white space.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    // Only one leading '+' is dropped; "++1" fails on the second '+'.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The bound is checked after each digit, so the 32-bit sum cannot overflow. "65535"
        // passes, "65536" fails at its last digit, and "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// An invalid port text gives nullopt, like an unset variable, so it never overrides a port from an
// earlier layer.
std::optional<std::uint16_t> environment_port(const char* name) {
    const auto value = environment_value(name);
    if (!value) return std::nullopt;
    return parse_port_text(*value);
}

}  // namespace

// ZorlaConfig's member initialisers hold every default.
ZorlaConfig default_config() { return ZorlaConfig{}; }

Result<std::optional<PartialZorlaConfig>> read_partial_config_file(const fs::path& path) {
    struct stat info {};
    // Any stat failure, not only a missing file, counts as no layer. Read and parse errors are
    // reported only after stat succeeds.
    if (::stat(path.c_str(), &info) != 0) return std::optional<PartialZorlaConfig>{};
    auto text = platform::read_text_file(path, k_state_record_limit);
    // The context names the path, with "read" for I/O or UTF-8 failures and "parse" for JSON
    // failures, as the header describes.
    if (!text.ok()) return std::move(text).error().context("read " + path.string());
    auto layer = records::deserialize_partial_config(*text);
    if (!layer.ok()) return std::move(layer).error().context("parse " + path.string());
    return std::optional<PartialZorlaConfig>(std::move(*layer));
}

void apply_partial_config(ZorlaConfig& config, const PartialZorlaConfig& layer) {
    merge_text(config.host, layer.host);

    // A layer giving both ends with `port` from `port`.
    if (layer.fixed_port) {
        config.fixed_port = *layer.fixed_port;
        config.port = *layer.fixed_port;
    }
    if (layer.port) config.port = *layer.port;

    const auto hosted_ui_url = given_text(layer.hosted_ui_url);
    if (hosted_ui_url) config.hosted_ui_url = *hosted_ui_url;
    // hostedUiUrl feeds openUrl only when this same layer gives no non-blank openUrl. An openUrl
    // from an earlier layer is still replaced by this layer's hostedUiUrl.
    if (auto open_url = given_text(layer.open_url)) {
        config.open_url = std::move(*open_url);
    } else if (hosted_ui_url) {
        config.open_url = *hosted_ui_url;
    }

    merge_clearable(config.proxy_url, layer.proxy_url);

    std::optional<std::string> api_gateway_url;
    if (auto gateway = given_text(layer.api_gateway_url)) {
        api_gateway_url = without_trailing_slashes(std::move(*gateway));
        config.api_gateway_url = *api_gateway_url;
    }
    if (auto base = given_text(layer.api_base_url)) {
        config.api_base_url = without_trailing_slashes(std::move(*base));
    } else if (api_gateway_url) {
        config.api_base_url = *api_gateway_url;
    }

    // A blank value resets these clearable account settings, while the policies and the plan state
    // keep their earlier values.
    merge_clearable(config.api_auth_token, layer.api_auth_token);
    merge_clearable(config.company_secret, layer.company_secret);
    merge_text(config.update_channel, layer.update_channel);
    merge_text(config.launch_at_login_policy, layer.launch_at_login_policy);
    merge_text(config.telemetry_policy, layer.telemetry_policy);
    merge_clearable(config.account_email, layer.account_email);
    merge_text(config.plan_state, layer.plan_state);
}

PartialZorlaConfig environment_config_layer() {
    PartialZorlaConfig layer;
    layer.host = environment_value("VARNHOLT_ZORLA_HOST");
    layer.port = environment_port("VARNHOLT_ZORLA_PORT");
    layer.fixed_port = environment_port("VARNHOLT_ZORLA_FIXED_PORT");
    layer.open_url = environment_value("VARNHOLT_ZORLA_OPEN_URL");
    layer.hosted_ui_url = environment_value("VARNHOLT_ZORLA_HOSTED_UI_URL");
    layer.proxy_url = environment_value("VARNHOLT_ZORLA_PROXY_URL");
    layer.api_gateway_url = environment_value("VARNHOLT_ZORLA_API_GATEWAY_URL");
    // VARNHOLT_API_URL is read only when VARNHOLT_ZORLA_API_BASE_URL is unset or not valid UTF-8.
    layer.api_base_url = first_given({"VARNHOLT_ZORLA_API_BASE_URL", "VARNHOLT_API_URL"});
    layer.api_auth_token =
        first_given({"VARNHOLT_ZORLA_API_AUTH_TOKEN", "VARNHOLT_ZORLA_AUTH_TOKEN", "VARNHOLT_TOKEN"});
    layer.company_secret = first_given({"VARNHOLT_ZORLA_COMPANY_SECRET", "VARNHOLT_SECRET"});
    layer.update_channel = environment_value("VARNHOLT_ZORLA_UPDATE_CHANNEL");
    layer.launch_at_login_policy = environment_value("VARNHOLT_ZORLA_LAUNCH_AT_LOGIN_POLICY");
    layer.telemetry_policy = environment_value("VARNHOLT_ZORLA_TELEMETRY_POLICY");
    layer.account_email = environment_value("VARNHOLT_ZORLA_ACCOUNT_EMAIL");
    layer.plan_state = environment_value("VARNHOLT_ZORLA_PLAN_STATE");
    return layer;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> environment = platform::inherited_environment();
    // Names are removed from the returned copy, not from this process's environment, so the daemon
    // can still read its own values.
    for (const std::string_view name : k_withheld_child_variables) {
        platform::remove_environment_variable(environment, name);
    }
    return environment;
}

fs::path admin_config_path() {
    if (auto named = environment_value("VARNHOLT_ZORLA_ADMIN_CONFIG"); named && !util::is_blank(*named)) return *named;
    return fs::path(k_default_admin_config_path);
}

Result<ZorlaConfig> load_effective_config(const StateLayout& layout, PartialZorlaConfig command_line_layer,
                                          UserConfigLayer user_layer) {
    ZorlaConfig config = default_config();
    std::vector<fs::path> files;
    // The administrator's file is pushed after the user file, so its settings override the user's.
    if (user_layer == UserConfigLayer::read) {
        files.push_back(layout.config_file);
    } else {
        // The skipped file may have turned telemetry off: without it the
        // user's choice is unknown, and only a layer that is read may allow it.
        config.telemetry_policy = std::string(k_unknown_choice_telemetry_policy);
    }
    // A named administrator file that is missing is skipped; the default
    // path is not tried in its place.
    files.push_back(platform::path_through_links(admin_config_path()));
    // Files are merged in order. A missing file gives an empty optional and is skipped, while a
    // read or parse error ends the whole load with no partial result.
    for (const fs::path& file : files) {
        auto layer = read_partial_config_file(file);
        if (!layer.ok()) return std::move(layer).error();
        if (*layer) apply_partial_config(config, **layer);
    }
    // The environment, then the command line, come after the files, so the command line wins
    // setting by setting.
    apply_partial_config(config, environment_config_layer());
    apply_partial_config(config, command_line_layer);
    if (config.open_url == k_default_open_url) config.open_url = config_local_url(config);
    return config;
}

std::string config_local_url(const ZorlaConfig& config) {
    return "http://" + config.host + ":" + std::to_string(config.port);
}

ZorlaConfig config_without_account_settings(const ZorlaConfig& config) {
    // Starts from a full copy so that only the account settings change. planState goes back to the
    // default text rather than to absent, because it is not optional.
    ZorlaConfig copy = config;
    copy.api_auth_token.reset();
    copy.company_secret.reset();
    copy.account_email.reset();
    copy.plan_state = std::string(k_default_plan_state);
    return copy;
}

std::optional<ZorlaConfig> verified_config_for_owner(const StateLayout& layout, const ZorlaConfig& config,
                                                     const OwnershipContext& context) {
    // Every failing step returns nullopt with no reason, so the caller cannot tell which check
    // refused.
    if (!ownership_context_unchanged(layout, context)) return std::nullopt;
    const UserConfigCredentials credentials = read_user_config_credentials();
    if (!credentials.token) return std::nullopt;
    // Only the token's SHA-256 hex is compared with the context's fingerprint, so a token changed
    // since the context was made fails here.
    if (util::sha256_hex(*credentials.token) != context.credential_fingerprint) return std::nullopt;
    // The sign-in may have changed while the file was read.
    if (!ownership_context_unchanged(layout, context)) return std::nullopt;

    // The token goes only to the API of the identity that issued it.
    auto api_base = util::parse_url(config.api_base_url);
    // An unparsable base URL, an origin other than the issuer (compared as serialised origins), or
    // a user name or password in the URL each keeps the token from being used.
    if (!api_base.ok()) return std::nullopt;
    if (util::serialize_origin(*api_base) != context.owner.issuer) return std::nullopt;
    if (!api_base->username.empty() || !api_base->password.empty()) return std::nullopt;

    // Built from the stripped copy, so the daemon's own token, company secret and e-mail never
    // reach owner requests. The owner's token and the actor's e-mail replace them, while planState
    // stays "unknown".
    ZorlaConfig owner_config = config_without_account_settings(config);
    owner_config.api_auth_token = *credentials.token;
    owner_config.account_email = context.actor.email;
    return owner_config;
}

// Only the merged policy text matters. A load that skipped config.json and got no policy from any
// read layer is at "off" and so gives false.
bool telemetry_enabled(const ZorlaConfig& config) { return records::telemetry_policy_allows(config.telemetry_policy); }

ConfigView build_config_view(const ZorlaConfig& config) {
    // The view carries the credentials too: api_auth_token and company_secret are copied as they
    // are.
    ConfigView view;
    view.host = config.host;
    view.port = config.port;
    view.fixed_port = config.fixed_port;
    view.open_url = config.open_url;
    view.hosted_ui_url = config.hosted_ui_url;
    view.proxy_url = config.proxy_url;
    view.api_gateway_url = config.api_gateway_url;
    view.api_base_url = config.api_base_url;
    view.api_auth_token = config.api_auth_token;
    view.company_secret = config.company_secret;
    view.update_channel = config.update_channel;
    view.launch_at_login_policy = config.launch_at_login_policy;
    view.telemetry_policy = config.telemetry_policy;
    view.account_email = config.account_email;
    view.plan_state = config.plan_state;
    return view;
}

void serialize_config_view(const ConfigView& view, std::string& out) {
    // Uses the partial-config writer because ConfigView is that same record type.
    records::serialize_partial_config(view, out, json::Style::compact);
}

}  // namespace zorla::state
