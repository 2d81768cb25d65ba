#pragma once

// The desktop's update check: the shell does not check for updates itself
// but asks the daemon (`POST /updates/check` on a connection of its own,
// no context header) and reads the snapshot it answers with by the strict
// rules of the snapshot record (every key at most once, kinds exact, the
// required keys present, nothing after the document).

#include <string>

#include "install/update_records.hpp"
#include "state/config.hpp"
#include "util/error.hpp"

namespace zorla::desktop::bootstrap {

inline constexpr std::string_view k_update_check_path = "/updates/check";

/// One exchange with the daemon at the settings' host and port. Errors:
/// the loopback client's ("connect http://<host>:<port>", "invalid HTTP
/// response", "/updates/check request failed with HTTP <status>") and
/// "parse /updates/check response" over the reader's.
Result<install::UpdateSnapshot> request_update_check(const state::ZorlaConfig& daemon);

/// "Update checked: current <currentVersion>, latest <latestAllowedVersion
/// or unknown>, available <true|false>\n".
std::string update_summary_line(const install::UpdateSnapshot& snapshot);

}  // namespace zorla::desktop::bootstrap
