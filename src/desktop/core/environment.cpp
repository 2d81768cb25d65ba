/*
 * Prepares the shell's own environment and the one its children get. `plan_shell_environment` is
 * pure over `EnvironmentFacts`. `current_environment_facts` supplies the real view of the process,
 * and `prepare_shell_environment` removes the grant token and then applies the plan with setenv.
 * `desktop_child_environment` rebuilds a child's environment from the inherited one without the
 * token.
 */
#include "desktop/core/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "install/siblings.hpp"
#include "platform/child_process.hpp"
#include "version.hpp"

namespace zorla::desktop::core {

namespace fs = std::filesystem;

namespace {

struct Sibling {
    std::string_view variable;
    std::string_view program;
};

// The order of this table is the order of the sibling changes. Each program is looked for beside
// the shell's executable.
constexpr Sibling k_siblings[] = {
    {"VARNHOLT_ZORLA_NODE", "node"},
    {"VARNHOLT_ZORLA_DAEMON", "varnholt-zorla-daemon"},
    {"VARNHOLT_ZORLA_ANALYTICS", "varnholt-zorla-analytics"},
    {"VARNHOLT_ZORLA_CLI", "zorla"},
};

// Chosen at compile time from the target's predefined macros.
std::string_view architecture_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

}  // namespace

std::vector<EnvironmentChange> plan_shell_environment(const EnvironmentFacts& facts) {
    std::vector<EnvironmentChange> changes;
    if (facts.resource_folder) {
        const fs::path server = *facts.resource_folder / "runtime" / "server.mjs";
        // A value that is already set is kept, so an existing setting overrides the bundled
        // server.
        if (!facts.is_set(k_web_server_variable) && facts.exists(server)) {
            changes.push_back({std::string(k_web_server_variable), server.string()});
        }
    }
    if (facts.executable) {
        // Always added. The apply step uses setenv with overwrite, so any inherited value is
        // replaced.
        changes.push_back({std::string(k_desktop_shell_variable), facts.executable->string()});
        // A bare file name has no parent folder, so no sibling programs are looked for.
        if (facts.executable->has_parent_path()) {
            const fs::path folder = facts.executable->parent_path();
            for (const Sibling& sibling : k_siblings) {
                const fs::path program = folder / sibling.program;
                if (!facts.is_set(sibling.variable) && facts.exists(program)) {
                    changes.push_back({std::string(sibling.variable), program.string()});
                }
            }
        }
    }
    return changes;
}

EnvironmentFacts current_environment_facts() {
    EnvironmentFacts facts;
    std::error_code error;
    // If the link cannot be read, `executable` stays empty, and then neither the shell variable
    // nor any sibling is planned.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) facts.executable = std::move(executable);
    facts.resource_folder = install::running_program_folder();
    // Any non-null result counts, so a variable set to "" counts as set.
    facts.is_set = [](std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; };
    facts.exists = [](const fs::path& path) {
        std::error_code status_error;
        const fs::file_status status = fs::status(path, status_error);
        // A status error, for example a permission error, counts as absent.
        return !status_error && fs::exists(status);
    };
    return facts;
}

Result<std::optional<std::string>> prepare_shell_environment() {
    std::optional<std::string> token;
    const std::string token_name(k_grant_token_variable);
    // The value is copied before unsetenv, because the pointer getenv returned is not usable once
    // the variable is removed.
    if (const char* value = std::getenv(token_name.c_str())) token = std::string(value);
    // The token is removed before anything is set, so a failure here returns before any variable
    // has changed.
    if (::unsetenv(token_name.c_str()) != 0) {
        return Error::os(errno).context("remove " + token_name + " from the environment");
    }
    for (const EnvironmentChange& change : plan_shell_environment(current_environment_facts())) {
        // Each change overwrites. A failure partway through leaves the earlier changes applied.
        if (::setenv(change.name.c_str(), change.value.c_str(), 1) != 0) {
            return Error::os(errno).context("set " + change.name);
        }
    }
    return token;
}

std::vector<std::string> desktop_child_environment() {
    std::vector<std::string> environment = platform::inherited_environment();
    platform::remove_environment_variable(environment, k_grant_token_variable);
    return environment;
}

std::string desktop_user_agent() {
    return "VarnholtZorlaDesktop/" + std::string(k_product_version) + " (linux; " + std::string(architecture_name()) +
           ")";
}

std::optional<std::string> startup_theme_mode(const Preferences& preferences) {
    // Exact, case-sensitive comparison, so "Dark" gives nothing.
    if (preferences.startup_theme == "light" || preferences.startup_theme == "dark") return preferences.startup_theme;
    return std::nullopt;
}

}  // namespace zorla::desktop::core
