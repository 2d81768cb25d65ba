/*
 * Finds the user's Downloads folder from the environment and the user-dirs file.
 * `xdg_downloads_folder` tries an absolute variable first. It then reads the configuration
 * folder's user-dirs.dirs, with a size cap, and parses it with `downloads_folder_from_user_dirs`.
 * Failing both, it falls back to the home folder's Downloads.
 */
#include "desktop/core/downloads_folder.hpp"

#include <cstdlib>
#include <string>

#include "platform/bounded_file.hpp"
#include "util/text.hpp"

namespace zorla::desktop::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_user_dirs_limit = 64 * 1024;

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    // An empty value is treated the same as an unset one.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<fs::path> downloads_folder_from_user_dirs(std::string_view text, std::string_view home) {
    constexpr std::string_view k_key = "XDG_DOWNLOAD_DIR=";
    std::optional<fs::path> found;
    // Every matching line overwrites `found`, so the last acceptable line in the file wins.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = util::trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(k_key)) continue;
        std::string_view value = line.substr(k_key.size());
        // Only values in double quotes are accepted. The quotes are stripped and nothing inside is
        // unescaped.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        // With home "/home/u", "$HOME/Downloads" becomes "/home/u/Downloads", because substr(5)
        // drops the "$HOME". A value such as "$HOMEX" matches neither test and is ignored.
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            if (home.empty()) continue;
            found = fs::path(std::string(home) + std::string(value.substr(5)));
        } else if (value.starts_with('/')) {
            found = fs::path(std::string(value));
        }
    }
    return found;
}

std::optional<fs::path> xdg_downloads_folder() {
    if (auto named = environment_value("XDG_DOWNLOAD_DIR"); named && named->starts_with('/')) return fs::path(*named);
    const std::optional<std::string> home = environment_value("HOME");
    fs::path config;
    // A relative `XDG_CONFIG_HOME` is ignored, and ~/.config is used in its place.
    if (auto config_home = environment_value("XDG_CONFIG_HOME"); config_home && config_home->starts_with('/')) {
        config = *config_home;
    } else if (home) {
        config = fs::path(*home) / ".config";
    }
    if (!config.empty()) {
        const platform::BoundedRead read = platform::read_bounded_file(config / "user-dirs.dirs", k_user_dirs_limit);
        // When the read gives no bytes, the search falls through to the home fallback.
        if (read.bytes) {
            // Without a home, `home` is empty, so $HOME lines are skipped and only absolute lines
            // can match.
            if (auto folder = downloads_folder_from_user_dirs(*read.bytes, home.value_or(""))) return folder;
        }
    }
    if (!home) return std::nullopt;
    return fs::path(*home) / "Downloads";
}

}  // namespace zorla::desktop::core
