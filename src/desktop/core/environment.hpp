#pragma once

// The shell's own process environment. Every change the shell makes to it
// happens once, on the main thread, at the start of setup and before the
// shell has started any thread of its own: the grant token is taken out
// (and kept in the shell state), and the sibling-program variables are set
// for the processes the shell starts later. Children get an environment
// built explicitly, without the grant token.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/preferences.hpp"
#include "util/error.hpp"

namespace zorla::desktop::core {

/// A credential handed to the shell at launch; never passed on to a child.
inline constexpr std::string_view k_grant_token_variable = "VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN";
/// Set to the shell's own program, so its children take it as the
/// controller of the local services.
inline constexpr std::string_view k_desktop_shell_variable = "VARNHOLT_ZORLA_DESKTOP_SHELL";
inline constexpr std::string_view k_web_server_variable = "VARNHOLT_ZORLA_WEB_SERVER";

/// One variable the shell sets for itself and its children.
struct EnvironmentChange {
    std::string name;
    std::string value;

    friend bool operator==(const EnvironmentChange&, const EnvironmentChange&) = default;
};

/// What the process looks like to the environment rules.
struct EnvironmentFacts {
    /// The shell's own program, when the system can tell.
    std::optional<std::filesystem::path> executable;
    /// The folder of the shell's resources, when known (the folder of the
    /// program).
    std::optional<std::filesystem::path> resource_folder;
    /// Whether a variable is set (an empty value counts as set).
    std::function<bool(std::string_view)> is_set;
    /// Whether a path can be examined (a folder of that name counts).
    std::function<bool(const std::filesystem::path&)> exists;
};

/// The changes, in order: `VARNHOLT_ZORLA_WEB_SERVER` to
/// <resources>/runtime/server.mjs when unset and present; always
/// `VARNHOLT_ZORLA_DESKTOP_SHELL` to the program; then
/// `VARNHOLT_ZORLA_NODE`, `VARNHOLT_ZORLA_DAEMON`,
/// `VARNHOLT_ZORLA_ANALYTICS`, `VARNHOLT_ZORLA_CLI` to "node",
/// "varnholt-zorla-daemon", "varnholt-zorla-analytics", "zorla" beside the
/// program, each when unset and present. Pure.
std::vector<EnvironmentChange> plan_shell_environment(const EnvironmentFacts& facts);

/// The facts of this process (its program from /proc/self/exe, the
/// environment and the file system as they are now).
EnvironmentFacts current_environment_facts();

/// Takes the grant token out of the environment and applies
/// `plan_shell_environment` for this process; gives the token's value, if
/// it was set. REQUIRES: the main thread, before the shell starts any
/// thread (nothing else may read or change the environment meanwhile).
/// Error: the system's, when a variable cannot be changed.
Result<std::optional<std::string>> prepare_shell_environment();

/// The environment for a child of the shell: this process's, without the
/// grant token.
std::vector<std::string> desktop_child_environment();

/// "VarnholtZorlaDesktop/0.1.26 (<os>; <architecture>)", with this
/// system's names ("linux", "x86_64").
std::string desktop_user_agent();

/// The start theme the built-in page is told: "light" or "dark" when the
/// preference is exactly that, else nothing.
std::optional<std::string> startup_theme_mode(const Preferences& preferences);

}  // namespace zorla::desktop::core
