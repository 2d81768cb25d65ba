#pragma once

// Where the user's downloads go, by the XDG user-directory rules.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorla::desktop::core {

/// The user's Downloads folder: `XDG_DOWNLOAD_DIR` when it is an absolute
/// path, else the XDG_DOWNLOAD_DIR line of `user-dirs.dirs` in the user's
/// configuration folder (`XDG_CONFIG_HOME`, else ~/.config), else
/// ~/Downloads; nothing without a home folder.
std::optional<std::filesystem::path> xdg_downloads_folder();

/// The Downloads folder a `user-dirs.dirs` text names, with "$HOME"
/// standing for `home`. Pure.
std::optional<std::filesystem::path> downloads_folder_from_user_dirs(std::string_view text, std::string_view home);

}  // namespace zorla::desktop::core
