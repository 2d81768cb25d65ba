#pragma once

// The update check: which release of the configured channel is the newest,
// read from the product's release API or from the code host's release
// listing, and the snapshot of it that `update.json` and the local API show.
//
// The check never installs anything. It blocks its calling thread for its
// requests (each bounded by its client's time-outs; a check that falls back
// to the code host can take about 8 + 12 + 12 seconds): inside the daemon
// run it only on the pool for blocking work. Checks share nothing but the
// environment, so any threads may run them at once.

#include <string>
#include <string_view>
#include <variant>

#include "install/update_records.hpp"
#include "state/config.hpp"
#include "util/error.hpp"

namespace zorla::install {

/// Where the check looks, from `VARNHOLT_ZORLA_UPDATE_SOURCE` read afresh at
/// every check: "github" the code host only, "auto" (also unset or not
/// UTF-8) the product API falling back to the code host when it is
/// unavailable, anything else the product API only.
inline constexpr std::string_view k_update_source_variable = "VARNHOLT_ZORLA_UPDATE_SOURCE";

/// The code host's REST API origin (the listing lives below it) and its web
/// origin (release pages and downloads), both built in. Tests point them at
/// servers of their own through `VARNHOLT_ZORLA_CODE_HOST_API_ORIGIN` and
/// `VARNHOLT_ZORLA_CODE_HOST_WEB_ORIGIN`.
inline constexpr std::string_view k_code_host_api_origin = "https://api.github.com";

/// The largest product manifest the check receives.
inline constexpr std::size_t k_manifest_limit = 131072;

/// What a check came to.
using UpdateCheckOutcome = std::variant<UpdateRelease, DiscoveryError>;

/// Checks the channel (the configuration's `updateChannel`).
UpdateCheckOutcome check_for_updates(std::string_view channel);

/// The snapshot of a check's outcome: `checked_at` is the time taken before
/// the check began, `config` gives the channel, `device_id` the device.
UpdateSnapshot make_update_snapshot(std::string checked_at, const state::ZorlaConfig& config,
                                    std::string_view device_id, const UpdateCheckOutcome& outcome);

/// Notes the time, checks the configuration's channel and gives the
/// snapshot. Storing it and recording "update.checked" is the caller's.
UpdateSnapshot run_update_check(const state::ZorlaConfig& config, std::string_view device_id);

}  // namespace zorla::install
