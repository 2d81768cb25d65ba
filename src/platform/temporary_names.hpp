#pragma once

// The names of the temporaries that atomic writes make beside their
// targets, and the sweep of those that writers killed before their rename
// left behind. Every generated name carries the id of the process that
// wrote it: that is how a sweep tells a dead writer's file from one that
// is still being written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace zorla::platform {

/// How a generated temporary is named.
enum class TemporaryForm {
    /// "<target>.tmp.<pid>.<n>", n counting per process from 1: the shared
    /// atomic writer's form (see `ReplaceOptions::temporary`).
    counted,
    /// ".<name>.<pid>.<ns since 1970>.tmp" beside the target named <name>:
    /// the form the memory index writes its folder's files through.
    stamped,
};

/// A new temporary name beside `target` in `form`: each call of this
/// process gives another (counted: the next n; stamped: the time now).
/// Errors, stamped only: the system error of reading the clock, or
/// "system clock is set before 1970".
Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& target, TemporaryForm form);

/// The id of the writer when the file name `name` has either form.
std::optional<std::uint32_t> temporary_writer(std::string_view name);

/// Told of a dead temporary that could not be removed, with the system
/// error.
using SweepFailure = std::function<void(const std::filesystem::path& file, const Error& error)>;

/// Removes the regular files directly in `folder` (followed when it is a
/// link) whose names have either form and whose writer is neither this
/// process nor one that still runs. A folder that cannot be listed is left
/// as it is; a file that cannot be removed (and is not gone already) is
/// told to `failed`, and the sweep goes on. Blocking.
void remove_dead_temporaries(const std::filesystem::path& folder, const SweepFailure& failed);

}  // namespace zorla::platform
