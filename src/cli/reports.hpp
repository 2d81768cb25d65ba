#pragma once

// The commands that only look and print: `status`, `queue`, `config`,
// `analytics-status` and `serve-status`.

#include <cstdint>
#include <optional>
#include <string>

#include "analytics/snapshot.hpp"
#include "cli/command_output.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::cli {

Result<CommandOutput> status_report(const state::StateLayout& layout, const state::ZorlaConfig& settings);
Result<CommandOutput> queue_listing(const state::StateLayout& layout);
/// The configuration view without its secrets: "apiAuthToken" and
/// "companySecret" always null, "accountEmail" the signed-in actor's.
CommandOutput config_view(const state::StateLayout& layout, const state::ZorlaConfig& settings);
/// The service's snapshot, or the tool's own (source "zorla-cli-fallback")
/// with the reason on standard error and status 1.
CommandOutput analytics_status(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                               std::uint16_t port);
Result<CommandOutput> serve_status(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                   std::uint16_t web_port);

/// The snapshot computed in this process, the ownership context resolved
/// (a failure counts as none).
analytics::AnalyticsSnapshot collect_fallback_snapshot(const state::StateLayout& layout, std::string_view source);

std::optional<std::string> context_account_email(const std::optional<state::OwnershipContext>& context);

}  // namespace zorla::cli
