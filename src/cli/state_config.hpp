#pragma once

// The tool's two writers of configuration files: the sign-in keys of the
// state directory's `config.json`, and the `auth` member of the user
// configuration shared with the agent CLI. Each edits the file as a generic
// JSON object (unknown keys survive, keys come out sorted, two-space pretty
// form and a line feed) under an advisory lock around read-modify-write,
// and replaces it atomically with mode 0600 (stricter when the file was).

#include <filesystem>
#include <optional>
#include <string>

#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// Sets "apiAuthToken" and "accountEmail" (the empty text when not given).
/// Errors: "create <folder>", "read <path>", "parse <path>", "write Zorla
/// config <path>".
Result<void> update_state_config(const state::StateLayout& layout, const std::optional<std::string>& token,
                                 const std::optional<std::string>& email);

/// Stores (token and e-mail given) or removes (none given) the session in
/// the user configuration at `user_config_path()`.
Result<void> store_user_config_auth(const std::optional<std::string>& token, const std::optional<std::string>& email,
                                    const std::optional<std::string>& name);

}  // namespace zorla::cli
