/*
 * Finds the external programs and files the runtime starts: node, the daemon, tray and analytics
 * helpers, the agent CLI and the web server script. Each program lookup tries an environment
 * variable first, then the running executable's folder, then the state directory's `bin` folder
 * where one applies, and last the extended search path. `extended_search_path` builds that path
 * from the program folder, PATH, per-user tool folders and system folders. It keeps only absolute
 * folders, each once. `locate_server_script` searches its own longer candidate list. The overloads
 * that take a program folder and system folders let callers replace what `/proc/self/exe` and the
 * default folder list give. Failures are `not_found` errors that name what to set.
 */
#include "install/siblings.hpp"

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/utf8.hpp"

namespace zorla::install {

namespace fs = std::filesystem;

namespace {

// Separates entries both in the PATH read from the environment and in the list that is built.
constexpr char k_list_separator = ':';

constexpr std::string_view k_node_file = "node";
constexpr std::string_view k_daemon_file = "varnholt-zorla-daemon";
constexpr std::string_view k_tray_file = "varnholt-zorla-tray";
constexpr std::string_view k_analytics_file = "varnholt-zorla-analytics";
constexpr std::string_view k_agent_cli_file = "varnholt-linux-x64";

constexpr std::string_view k_node_not_found =
    "Node.js was not found. Reinstall Varnholt Zorla or set VARNHOLT_ZORLA_NODE to a Node.js 22.13 LTS or 24+ "
    "executable.";

// Per-user tool folders below the home folder, in search order: installers
// of standalone tools, Bun, Cargo, our own, npm's user prefix, Volta, ~/bin.
constexpr std::array<std::string_view, 7> k_home_tool_folders = {
    ".local/bin", ".bun/bin", ".cargo/bin", ".varnholt/bin", ".npm-global/bin", ".volta/bin", "bin",
};

/// The value of an environment variable that is set and valid UTF-8.
std::optional<std::string> environment_value(const char* name) {
    // A value that is not valid UTF-8 is treated as unset.
    const char* value = std::getenv(name);
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// An error while checking, such as a denied parent folder, counts as absent and never fails the
// search.
bool candidate_exists(const fs::path& candidate) {
    std::error_code error;
    return fs::exists(candidate, error) && !error;
}

// Empty entries are kept: "a::b" gives "a", "", "b", and "" gives one empty entry.
// `FolderList::add` drops them later.
std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> entries;
    for (;;) {
        const std::size_t separator = list.find(k_list_separator);
        entries.emplace_back(list.substr(0, separator));
        if (separator == std::string_view::npos) break;
        list.remove_prefix(separator + 1);
    }
    return entries;
}

/// Components of a folder, without the empty one a trailing '/' leaves.
std::vector<fs::path> folder_components(const fs::path& folder) {
    std::vector<fs::path> components;
    for (const auto& component : folder) {
        if (!component.empty()) components.push_back(component);
    }
    return components;
}

/// An ordered list of distinct absolute folders.
class FolderList {
public:
    // The first occurrence of a folder wins and keeps its position, so earlier sources take
    // priority.
    void add(const fs::path& folder) {
        // A relative entry (an empty one included) would make a child
        // search its working folder.
        if (folder.empty() || !folder.is_absolute()) return;
        // Folders are compared by component, so "/usr/bin" and "/usr/bin/" count as the same
        // folder.
        auto components = folder_components(folder);
        for (const auto& known : m_components) {
            if (known == components) return;
        }
        // `m_folders` and `m_components` stay index-aligned. The folder's own text is kept,
        // including any trailing '/'.
        m_folders.push_back(folder);
        m_components.push_back(std::move(components));
    }

    const std::vector<fs::path>& folders() const { return m_folders; }

private:
    std::vector<fs::path> m_folders;
    std::vector<std::vector<fs::path>> m_components;
};

/// The folders joined with ':'; none when a folder holds ':' itself.
std::optional<std::string> join_path_list(const std::vector<fs::path>& folders) {
    std::string joined;
    for (const auto& folder : folders) {
        const std::string& text = folder.native();
        // A ':' inside a folder would split it in two when the list is read back, so the whole
        // join fails.
        if (text.find(k_list_separator) != std::string::npos) return std::nullopt;
        if (!joined.empty()) joined += k_list_separator;
        joined += text;
    }
    return joined;
}

// USERPROFILE is read only when HOME is unset or not valid UTF-8.
std::optional<std::string> home_folder() {
    // A set HOME decides even when empty.
    if (auto home = environment_value("HOME")) return home;
    return environment_value("USERPROFILE");
}

// `variable` is the environment variable checked first. `state_bin` is null for node, which has no
// state-folder copy.
struct ProgramLookup {
    std::string_view file_name;
    const char* variable;
    /// The state `bin` folder to try, when the program is installed there.
    const fs::path* state_bin;
};

// Tries, in order, the named file, the program folder, the state `bin` folder and the search path.
// The first candidate that exists is returned.
std::optional<fs::path> locate_program(const ProgramLookup& lookup, const std::optional<fs::path>& program_folder,
                                       std::span<const std::string_view> system_folders = k_system_program_folders) {
    // A variable that names a missing file is not an error, and the search goes on.
    if (auto named = environment_value(lookup.variable)) {
        fs::path candidate(*named);
        if (candidate_exists(candidate)) return candidate;
    }
    if (program_folder) {
        fs::path candidate = *program_folder / lookup.file_name;
        if (candidate_exists(candidate)) return candidate;
    }
    if (lookup.state_bin != nullptr) {
        fs::path candidate = *lookup.state_bin / lookup.file_name;
        if (candidate_exists(candidate)) return candidate;
    }
    return find_on_search_path(lookup.file_name, program_folder, system_folders);
}

Error not_found(std::string message) { return Error::of_kind(ErrorKind::not_found, std::move(message)); }

// The message names the program, the state `bin` folder and the variable, so the user learns both
// ways to supply the program.
std::string runtime_not_found(std::string_view program, const fs::path& bin, std::string_view variable) {
    std::string message(program);
    message += " was not found. Install the Zorla runtime under ";
    message += bin.string();
    message += " or set ";
    message += variable;
    message += '.';
    return message;
}

/// One of the runtime's own programs: `locate_program` with the state
/// directory's `bin` folder, or the error that names both places to put it.
Result<fs::path> locate_runtime_program(std::string_view file_name, const char* variable,
                                        const state::StateLayout& layout,
                                        const std::optional<fs::path>& program_folder) {
    const ProgramLookup lookup{file_name, variable, &layout.bin_dir};
    if (auto found = locate_program(lookup, program_folder)) return std::move(*found);
    return not_found(runtime_not_found(file_name, layout.bin_dir, variable));
}

}  // namespace

// Reads the Linux `/proc/self/exe` link. When it cannot be read, callers search without
// program-folder candidates.
std::optional<fs::path> running_program_folder() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return std::nullopt;
    return self.parent_path();
}

std::string extended_search_path() { return extended_search_path(running_program_folder()); }

std::string extended_search_path(const std::optional<fs::path>& program_folder,
                                 std::span<const std::string_view> system_folders) {
    // The order is program folder, PATH entries, home tool folders, then system folders.
    // Duplicates later in the order are dropped.
    FolderList list;
    if (program_folder) list.add(*program_folder);
    const auto path = environment_value("PATH");
    if (path) {
        for (const auto& entry : split_path_list(*path)) list.add(entry);
    }
    // An empty home adds nothing. Its folders would be relative and be rejected anyway.
    if (const auto home = home_folder(); home && !home->empty()) {
        for (const auto folder : k_home_tool_folders) list.add(fs::path(*home) / folder);
    }
    for (const auto folder : system_folders) list.add(fs::path(folder));

    if (auto joined = join_path_list(list.folders())) return std::move(*joined);
    // A folder that cannot be written into the list: keep what PATH says,
    // still without its relative entries.
    std::vector<fs::path> fallback;
    // When PATH is unset, the result is an empty string.
    if (path) {
        for (const auto& entry : split_path_list(*path)) {
            if (!entry.empty() && fs::path(entry).is_absolute()) fallback.emplace_back(entry);
        }
    }
    return join_path_list(fallback).value_or(std::string());
}

std::optional<fs::path> find_on_search_path(std::string_view file_name) {
    return find_on_search_path(file_name, running_program_folder());
}

std::optional<fs::path> find_on_search_path(std::string_view file_name, const std::optional<fs::path>& program_folder,
                                            std::span<const std::string_view> system_folders) {
    // Entries are searched in list order, and the first folder that holds the file wins.
    for (const auto& entry : split_path_list(extended_search_path(program_folder, system_folders))) {
        if (entry.empty() || !fs::path(entry).is_absolute()) continue;
        fs::path candidate = fs::path(entry) / file_name;
        if (candidate_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<fs::path> locate_node_exe() { return locate_node_exe(running_program_folder()); }

Result<fs::path> locate_node_exe(const std::optional<fs::path>& program_folder,
                                 std::span<const std::string_view> system_folders) {
    const ProgramLookup lookup{k_node_file, "VARNHOLT_ZORLA_NODE", nullptr};
    if (auto found = locate_program(lookup, program_folder, system_folders)) return std::move(*found);
    return not_found(std::string(k_node_not_found));
}

Result<fs::path> locate_daemon_exe(const state::StateLayout& layout) {
    return locate_daemon_exe(layout, running_program_folder());
}

Result<fs::path> locate_daemon_exe(const state::StateLayout& layout, const std::optional<fs::path>& program_folder) {
    return locate_runtime_program(k_daemon_file, "VARNHOLT_ZORLA_DAEMON", layout, program_folder);
}

Result<fs::path> locate_analytics_exe(const state::StateLayout& layout) {
    return locate_analytics_exe(layout, running_program_folder());
}

Result<fs::path> locate_analytics_exe(const state::StateLayout& layout, const std::optional<fs::path>& program_folder) {
    return locate_runtime_program(k_analytics_file, "VARNHOLT_ZORLA_ANALYTICS", layout, program_folder);
}

Result<fs::path> locate_tray_exe(const state::StateLayout& layout) {
    return locate_tray_exe(layout, running_program_folder());
}

Result<fs::path> locate_tray_exe(const state::StateLayout& layout, const std::optional<fs::path>& program_folder) {
    return locate_runtime_program(k_tray_file, "VARNHOLT_ZORLA_TRAY", layout, program_folder);
}

// Tries the vendored copy first, then the copy inside the installed package. A script path with no
// parent folder gives none.
std::optional<fs::path> locate_agent_cli(const fs::path& server_script) {
    if (!server_script.has_parent_path()) return std::nullopt;
    const fs::path folder = server_script.parent_path();
    for (const fs::path& candidate : {folder / "vendor" / "varnholt-cli" / k_agent_cli_file,
                                     folder / "node_modules" / "@varnholtai" / "agent-sdk" / "cli" / k_agent_cli_file}) {
        if (candidate_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view k_server_script_file = "server.mjs";
constexpr const char* k_server_script_variable = "VARNHOLT_ZORLA_WEB_SERVER";
constexpr std::string_view k_server_script_not_found =
    "server.mjs was not found. Run from the varnholtSWE prototype directory or set VARNHOLT_ZORLA_WEB_SERVER.";
constexpr std::string_view k_server_file_not_found_at = "web server file was not found at ";
/// The current folder and its ancestors searched, in all.
constexpr std::size_t k_candidate_folder_limit = 8;

/// The absolute path with links resolved, or `context` over the system
/// error.
Result<fs::path> canonical_form(const fs::path& path, std::string context) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return Error::os(error.value()).context(std::move(context));
    return canonical;
}

/// `folder` without the empty last component a trailing '/' leaves, so
/// that its parent is the folder above it.
fs::path without_trailing_separator(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

// For each folder from `folder` upward, at most 8 folders, two candidates are added. One is the
// script directly in the folder and one is under its prototype subfolder. "/a/b" yields candidates
// in "/a/b", "/a" and "/", six in all, because the parent of "/" is "/". A relative folder stops
// when its parent is empty.
std::vector<fs::path> server_script_candidates(const fs::path& folder) {
    std::vector<fs::path> candidates;
    fs::path current = without_trailing_separator(folder);
    for (std::size_t count = 0; count < k_candidate_folder_limit && !current.empty(); ++count) {
        candidates.push_back(current / k_server_script_file);
        candidates.push_back(current / "web" / "prototypes" / "varnholtSWE" / k_server_script_file);
        const fs::path parent = current.parent_path();
        if (parent == current) break;
        current = parent;
    }
    return candidates;
}

// When the current folder cannot be read, only its candidates are skipped.
Result<fs::path> locate_server_script(const state::StateLayout& layout, const std::optional<fs::path>& explicit_path) {
    std::optional<fs::path> current_folder;
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (!error) current_folder = std::move(current);
    return locate_server_script(layout, explicit_path, running_program_folder(), current_folder);
}

// The order is explicit path, environment variable, then the fixed candidate list. Only the
// explicit path fails outright when it is missing.
Result<fs::path> locate_server_script(const state::StateLayout& layout, const std::optional<fs::path>& explicit_path,
                                      const std::optional<fs::path>& program_folder,
                                      const std::optional<fs::path>& current_folder) {
    if (explicit_path) {
        if (!candidate_exists(*explicit_path)) {
            return not_found(std::string(k_server_file_not_found_at) + explicit_path->string());
        }
        return canonical_form(*explicit_path, "resolve " + explicit_path->string());
    }
    if (auto named = environment_value(k_server_script_variable)) {
        const fs::path candidate(*named);
        // An empty or missing value is ignored and the search goes on.
        if (!named->empty() && candidate_exists(candidate)) return canonical_form(candidate, "resolve " + *named);
    }

    std::vector<fs::path> candidates;
    // Two candidates beside the program, and three under its parent folder.
    if (program_folder) {
        const fs::path& beside = *program_folder;
        candidates.push_back(beside / k_server_script_file);
        candidates.push_back(beside / "runtime" / k_server_script_file);
        const fs::path above = without_trailing_separator(beside).parent_path();
        // The parent candidates are skipped when the program folder is the root or has no parent.
        if (!above.empty() && above != without_trailing_separator(beside)) {
            candidates.push_back(above / "Resources" / k_server_script_file);
            candidates.push_back(above / "Resources" / "runtime" / k_server_script_file);
            candidates.push_back(above / "lib" / "varnholt-zorla-ui" / k_server_script_file);
        }
    }
    // The state directory's web folder and root are tried before any search upward.
    candidates.push_back(layout.web_dir / k_server_script_file);
    candidates.push_back(layout.root / k_server_script_file);
    if (current_folder) {
        for (auto& candidate : server_script_candidates(*current_folder)) candidates.push_back(std::move(candidate));
    }
    if (program_folder) {
        for (auto& candidate : server_script_candidates(*program_folder)) candidates.push_back(std::move(candidate));
    }

    // The first existing candidate is returned canonicalized. If canonicalizing fails, that error
    // is returned rather than the next candidate being tried.
    for (const auto& candidate : candidates) {
        if (candidate_exists(candidate)) return canonical_form(candidate, "resolve server.mjs");
    }
    return not_found(std::string(k_server_script_not_found));
}

// Existence is not checked. A script with no parent folder gives the relative "./dist/index.html".
fs::path web_build_index(const fs::path& server_script) {
    const fs::path folder = server_script.has_parent_path() ? server_script.parent_path() : fs::path(".");
    return folder / "dist" / "index.html";
}

}  // namespace zorla::install
