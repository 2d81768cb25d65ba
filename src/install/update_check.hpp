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

#include <chrono>
#include <cstddef>
#include <optional>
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

/// The code host's REST API origin, built in; the release listing lives
/// below it. (Its web origin, where downloads live, is in
/// release_assets.hpp.)
inline constexpr std::string_view k_code_host_api_origin = "https://api.github.com";

/// `VARNHOLT_ZORLA_CODE_HOST_API_ORIGIN` when it is set and not empty, else
/// `k_code_host_api_origin` (so tests can serve the listing themselves).
/// Reads the environment at each call.
std::string code_host_api_origin();

/// The largest product manifest the check receives.
inline constexpr std::size_t k_manifest_limit = 131072;

/// The largest code-host answer (the release listing, `checksums.txt`) the
/// check receives; a larger one fails that step like an unreadable body.
inline constexpr std::size_t k_code_host_answer_limit = 4 * 1024 * 1024;

/// Code-host release notes are cut to this many characters (Unicode scalar
/// values, not bytes).
inline constexpr std::size_t k_release_notes_limit = 4000;

/// The time-outs of the two clients. Each request of a check is bounded by
/// its client's connect and total time-outs.
struct UpdateCheckTimeouts {
    std::chrono::milliseconds product_connect{3000};
    std::chrono::milliseconds product_total{8000};
    std::chrono::milliseconds code_host_connect{5000};
    std::chrono::milliseconds code_host_total{12000};
};

/// What a check came to.
using UpdateCheckOutcome = std::variant<UpdateRelease, DiscoveryError>;

/// Checks the channel (the configuration's `updateChannel`), reading the
/// update source, the repository and both origins from the environment.
/// Every failure is a `DiscoveryError`; the code host is asked after the
/// product API only when the source is exactly "auto", the channel is not
/// "nightly" and the release service was unavailable.
UpdateCheckOutcome check_for_updates(std::string_view channel);
/// The same with other time-outs (tests).
UpdateCheckOutcome check_for_updates(std::string_view channel, const UpdateCheckTimeouts& timeouts);

/// An HTTP answer body as text: a byte-order mark at the start decides
/// (UTF-8, UTF-16LE, UTF-16BE; it is dropped), else the `charset` of the
/// Content-Type value (UTF-8, UTF-16LE/BE, and the Latin-1 labels read as
/// windows-1252), else UTF-8. Undecodable sequences become U+FFFD.
std::string decode_text_body(std::string_view body, std::optional<std::string_view> content_type);

/// The snapshot of a check's outcome: `checked_at` is the time taken before
/// the check began, `config` gives the channel, `device_id` the device.
UpdateSnapshot make_update_snapshot(std::string checked_at, const state::ZorlaConfig& config,
                                    std::string_view device_id, const UpdateCheckOutcome& outcome);

/// Notes the time, checks the configuration's channel and gives the
/// snapshot. Storing it and recording "update.checked" is the caller's.
UpdateSnapshot run_update_check(const state::ZorlaConfig& config, std::string_view device_id);

}  // namespace zorla::install
