#pragma once

// The effective configuration and the layers it is merged from: built-in
// defaults, the state directory's `config.json`, the administrator's file,
// the environment and the command line, each later layer overriding the
// earlier ones setting by setting.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/config_layer.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::state {

using records::PartialZorlaConfig;

inline constexpr std::string_view k_default_host = "127.0.0.1";
/// The web bridge's default port. The configuration's `port` defaults to
/// it too: a daemon whose port equals the bridge's takes the next one.
inline constexpr std::uint16_t k_default_web_port = 19821;
inline constexpr std::uint16_t k_default_port = k_default_web_port;
/// The analytics service's default port.
inline constexpr std::uint16_t k_default_analytics_port = 19823;
/// The default `openUrl`; while the merged value still equals it, it
/// follows the merged host and port.
inline constexpr std::string_view k_default_open_url = "http://127.0.0.1:19821";
/// The product's public API origin.
inline constexpr std::string_view k_default_api_base_url = "https://api.varnholt.com";
inline constexpr std::string_view k_default_update_channel = "stable";
inline constexpr std::string_view k_default_launch_at_login_policy = "user-controlled";
inline constexpr std::string_view k_default_telemetry_policy = "local-buffered";
inline constexpr std::string_view k_default_plan_state = "unknown";
/// The administrator's layer when VARNHOLT_ZORLA_ADMIN_CONFIG names none.
inline constexpr std::string_view k_default_admin_config_path = "/etc/varnholt/zorla/config.json";

/// The effective configuration. Members are declared in the order of the
/// settings' JSON keys. Every text is trimmed and not empty, except that
/// `api_gateway_url` and `api_base_url` are empty when a layer gave them as
/// slashes only.
struct ZorlaConfig {
    /// Address the daemon binds.
    std::string host{k_default_host};
    std::uint16_t port = k_default_port;
    /// A port the local API is fixed to (a port number, not a flag); a layer
    /// that sets it sets `port` too.
    std::optional<std::uint16_t> fixed_port;
    /// Address the user interface opens.
    std::string open_url{k_default_open_url};
    std::optional<std::string> hosted_ui_url;
    std::optional<std::string> proxy_url;
    /// Without trailing slashes.
    std::optional<std::string> api_gateway_url;
    /// Without trailing slashes.
    std::string api_base_url{k_default_api_base_url};
    /// A credential: never print or log it.
    std::optional<std::string> api_auth_token;
    /// A credential: never print or log it.
    std::optional<std::string> company_secret;
    std::string update_channel{k_default_update_channel};
    std::string launch_at_login_policy{k_default_launch_at_login_policy};
    std::string telemetry_policy{k_default_telemetry_policy};
    std::optional<std::string> account_email;
    std::string plan_state{k_default_plan_state};

    friend bool operator==(const ZorlaConfig&, const ZorlaConfig&) = default;
};

/// The built-in defaults.
ZorlaConfig default_config();

/// The configuration view: the fifteen settings as a record, each absent
/// one written as null, keys in the settings' order.
using ConfigView = records::PartialZorlaConfig;
ConfigView build_config_view(const ZorlaConfig& config);
/// Appends the view as compact JSON.
void serialize_config_view(const ConfigView& view, std::string& out);

/// Reads one configuration file as a layer.
/// - nullopt when the file's metadata cannot be read (missing, among others);
/// - "read <path>" over the cause when it cannot be read as UTF-8 text
///   (a folder gives "read <path>: Is a directory (os error 21)");
/// - "parse <path>" over the JSON reader's error when it is not a layer.
Result<std::optional<PartialZorlaConfig>> read_partial_config_file(const std::filesystem::path& path);

/// Merges one layer into `config`. A setting the layer does not give is
/// left alone. Texts are trimmed; a blank text is ignored, except for the
/// clearable settings (`proxyUrl`, `apiAuthToken`, `companySecret`,
/// `accountEmail`), which it resets to absent. `fixedPort` sets `port` too;
/// `hostedUiUrl` sets `openUrl` and `apiGatewayUrl` sets `apiBaseUrl`
/// unless the same layer gives that second setting itself. Trailing '/'
/// are removed from `apiGatewayUrl` and `apiBaseUrl`. Never fails.
void apply_partial_config(ZorlaConfig& config, const PartialZorlaConfig& layer);

/// The layer of the VARNHOLT_ZORLA_* variables and their fallbacks
/// (VARNHOLT_API_URL for the API base; VARNHOLT_ZORLA_AUTH_TOKEN, then
/// VARNHOLT_TOKEN for the token; VARNHOLT_SECRET for the company secret).
/// A variable is given when present with a valid UTF-8 value, the empty
/// value included; a fallback is read only when the names before it are not
/// given. Texts are taken untrimmed (the merge trims). The two port
/// variables must be an optional '+' and ASCII digits with a value up to
/// 65535; anything else leaves the port not given. Reads the process
/// environment; not safe while another thread changes it.
PartialZorlaConfig environment_config_layer();

/// The variables no child of the daemon inherits (harness, launcher,
/// supervisor, bridge): the grants of the daemon's own workers, and the
/// product's own secret variables of the layer above. (VARNHOLT_TOKEN and
/// VARNHOLT_SECRET are the agent CLI's as much as ours and stay.)
inline constexpr std::string_view k_withheld_child_variables[] = {
    "VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", "VARNHOLT_ZORLA_WORKER_TOKEN",   "VARNHOLT_ZORLA_WORKER_CONTEXT",
    "VARNHOLT_ZORLA_API_AUTH_TOKEN",     "VARNHOLT_ZORLA_AUTH_TOKEN",     "VARNHOLT_ZORLA_COMPANY_SECRET",
};

/// This process's environment without `k_withheld_child_variables`: what
/// every child of the daemon starts from.
std::vector<std::string> child_environment();

/// The administrator's file: VARNHOLT_ZORLA_ADMIN_CONFIG (untrimmed) when
/// it is valid UTF-8 and not blank, else k_default_admin_config_path.
std::filesystem::path admin_config_path();

/// Whether `load_effective_config` reads the layout's `config.json`.
enum class UserConfigLayer { read, skip };

/// The telemetry policy a load that skips `config.json` starts from, in
/// place of k_default_telemetry_policy: the skipped file may have chosen it.
inline constexpr std::string_view k_unknown_choice_telemetry_policy = "off";

/// Builds the effective configuration: defaults, the layout's
/// `config.json` (unless `user_layer` skips it), the administrator's file,
/// the environment, then `command_line_layer`. A file that is missing is
/// skipped; one that cannot be read or parsed ends the load with the error
/// of `read_partial_config_file`. At the end an `openUrl` still equal to
/// k_default_open_url becomes "http://<host>:<port>". When `config.json`
/// is skipped, `telemetryPolicy` is k_unknown_choice_telemetry_policy
/// unless a layer that is read gives one.
Result<ZorlaConfig> load_effective_config(const StateLayout& layout, PartialZorlaConfig command_line_layer,
                                          UserConfigLayer user_layer = UserConfigLayer::read);

/// "http://<host>:<port>".
std::string config_local_url(const ZorlaConfig& config);

/// The copy of the daemon's configuration that requests may carry when
/// they are not made for a verified owner: `apiAuthToken`, `companySecret`
/// and `accountEmail` absent, `planState` "unknown", the rest as is.
ZorlaConfig config_without_account_settings(const ZorlaConfig& config);

/// The configuration for requests made on behalf of the owner of
/// `context`, or nullopt when the sign-in, the context and the API origin
/// do not line up:
/// 1. `context` must still be current (`ownership_context_unchanged` on
///    `layout`, the state root's layout);
/// 2. the agent CLI's user configuration must hold a token,
/// 3. whose SHA-256 (lowercase hex) equals the context's credential
///    fingerprint;
/// 4. `context` must still be current;
/// 5. `config.api_base_url` must parse as a URL whose origin serialises
///    exactly as the owner's issuer, with no user name and no password.
/// The result is `config_without_account_settings(config)` with
/// `apiAuthToken` the token and `accountEmail` the actor's e-mail. Never
/// fails and reports nothing; reads files afresh on every call, without
/// locks, from any thread.
std::optional<ZorlaConfig> verified_config_for_owner(const StateLayout& layout, const ZorlaConfig& config,
                                                     const OwnershipContext& context);

/// Whether events may be recorded under this configuration's
/// `telemetryPolicy` (false only for "off", "none", "false" and "disabled",
/// ASCII case-insensitive, untrimmed).
bool telemetry_enabled(const ZorlaConfig& config);

}  // namespace zorla::state
