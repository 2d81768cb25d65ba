#pragma once

// Where the programs of an installation are found: an explicit environment
// variable first, then beside the running program, then the state
// directory's `bin` folder, then the extended search path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::install {

/// `PATH` extended with the folders where users' tool installers put
/// programs, as one text for a child's `PATH`. Never fails.
std::string extended_search_path();

/// The first folder of the extended search path that holds `file_name`,
/// joined with it.
std::optional<std::filesystem::path> find_on_search_path(std::string_view file_name);

/// The daemon program (`VARNHOLT_ZORLA_DAEMON`, beside the running program,
/// `bin`, the search path), or "varnholt-zorla-daemon was not found. Install
/// the Zorla runtime under <bin> or set VARNHOLT_ZORLA_DAEMON."
Result<std::filesystem::path> locate_daemon_exe(const state::StateLayout& layout);

}  // namespace zorla::install
