#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorla::state {

/// The sign-in of the maker's agent CLI as its user configuration holds it.
/// Each value is trimmed and present only when the file gave a non-blank
/// JSON string. `token` is a credential: never print or log it.
struct UserConfigCredentials {
    std::optional<std::string> token;
    std::optional<std::string> email;
    std::optional<std::string> name;
};

/// Where the agent CLI's user configuration lives, from the environment
/// only (a variable counts when it is valid UTF-8 and not blank, and its
/// trimmed value is used), first match wins:
/// VARNHOLT_USER_CONFIG_PATH; VARNHOLT_HOME/config.json;
/// USERPROFILE/.varnholt/config.json; HOME/.varnholt/config.json;
/// .varnholt/config.json (relative). Note USERPROFILE before HOME, the
/// reverse of the state-root rule. Never fails.
std::filesystem::path user_config_path();

/// Reads the file at `user_config_path()` afresh: `auth.token`;
/// `auth.user.email`, else `auth.email`; `auth.user.name`. Never fails and
/// never reports: a missing, unreadable, non-UTF-8 or malformed file, or one
/// of the wrong shape, gives three absent values (a user not signed in).
/// Holds no lock; a read racing a replacement sees the old file, the new
/// one, or nothing.
UserConfigCredentials read_user_config_credentials();

/// `read_user_config_credentials` on an explicit path, for callers (and
/// tests) that already know it.
UserConfigCredentials read_user_config_credentials_at(const std::filesystem::path& path);

}  // namespace zorla::state
