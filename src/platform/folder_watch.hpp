#pragma once

// The names coming and going in one folder, and the files changed in it, as
// the kernel reports them (inotify): so that a caller that listed the folder
// once can follow it without listing it again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

class FolderWatch {
public:
    enum class Change { added, removed, changed };

    /// Starts following the names of `folder` (a link to a folder is
    /// followed). Errors are the bare system errors (no such folder, not a
    /// folder, out of watches).
    static Result<FolderWatch> open(const std::filesystem::path& folder);

    /// Calls `changed` for every name added to the folder (created, linked
    /// or moved in), removed from it (deleted or moved out), or whose entry
    /// was written or had its attributes changed (mode, times, links) through
    /// the folder, since the last call, in the order they happened, without
    /// waiting. A change made by
    /// a call that has returned is always among them. False when the names
    /// can no longer be followed (the kernel dropped changes, the folder was
    /// removed or moved, the watch ended): the caller must list the folder
    /// again, with a new watch.
    bool drain(const std::function<void(Change, std::string_view)>& changed);

private:
    explicit FolderWatch(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;
    bool m_broken = false;
};

}  // namespace zorla::platform
