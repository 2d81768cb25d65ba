#pragma once

// `zorla login` and `zorla logout`: the browser device flow against the
// sign-in service, and storing or removing the session in the user
// configuration and the state directory's `config.json`.

#include <optional>
#include <string>
#include <string_view>

#include "records/config_layer.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The maker's web origin and its domain; the sign-in base is
/// "<origin>/api/auth".
inline constexpr std::string_view k_maker_web_origin = "https://varnholt.com";
inline constexpr std::string_view k_maker_domain = "varnholt.com";

/// The sign-in base address (without trailing '/'): VARNHOLT_ZORLA_AUTH_BASE_URL,
/// else VARNHOLT_AUTH_BASE_URL, else derived from `apiBaseUrl` (the built-in
/// base when `apiBaseUrl` names no sign-in service). A base that is neither
/// "https://" nor "http://" on a loopback host is refused, never replaced
/// by another address.
Result<std::string> auth_base_url(const state::ZorlaConfig& settings);

/// The browser address from the initiate reply (errors: "browser login
/// response missing authorization URL").
Result<std::string> login_browser_url(const std::optional<std::string>& complete, const std::optional<std::string>& uri,
                                      std::string_view user_code, std::string_view source);
std::string append_login_provider(std::string url, const std::optional<std::string>& provider);

/// What the device flow hands back; nothing of it is stored yet.
struct BrowserSession {
    /// The session token, trimmed (a credential).
    std::string token;
    /// The account's e-mail, trimmed.
    std::string email;
    std::optional<std::string> name;
};

/// The browser device flow on `settings` for the client `client_type`
/// ("zorla"): starts it, opens the sign-in page, polls until the sign-in
/// is authorised, and gives the session. Errors: "browser login timed
/// out", "browser login was cancelled", "browser login expired" and the
/// others of the flow.
Result<BrowserSession> run_browser_device_flow(const state::ZorlaConfig& settings, std::string_view client_type);

/// The daemon's answer to being told of a sign-in or sign-out.
struct SessionNotice {
    /// The body of its 2xx answer or why there is none; absent when no
    /// daemon was told.
    std::optional<Result<std::string>> answer;
};

/// Keeps `session` as the signed-in account, or without one signs out: the
/// `auth` member of the user configuration (`store_user_config_auth`), then
/// "apiAuthToken" and "accountEmail" of the state directory's `config.json`
/// (`update_state_config`), then, when `daemon` is given, tells the daemon
/// there: "POST /auth/login" with `{"email":…}`, or "POST /auth/logout".
/// A file that cannot be written is the error, and nothing after it is
/// done. The one sign-in and sign-out of the command-line tool and the
/// desktop shell. Blocking.
Result<SessionNotice> keep_session(const state::StateLayout& layout, const std::optional<BrowserSession>& session,
                                   const std::optional<state::ZorlaConfig>& daemon);

/// Signs in; gives "Signed in as <email>\n".
Result<std::string> browser_device_login(const state::StateLayout& layout, const records::PartialZorlaConfig& overrides);

/// Signs out; gives "Signed out <email>\n" or "Signed out\n".
Result<std::string> browser_logout(const state::StateLayout& layout, const records::PartialZorlaConfig& overrides);

}  // namespace zorla::cli
