#pragma once

// The account's usage as the maker's account API reports it: the quota
// windows and the plan, as one record the desktop shell keeps for its tray.

#include <cstdint>
#include <optional>
#include <string>

namespace zorla::account_usage {

/// One quota window. An empty window has `used` 0 and nothing else.
struct QuotaWindow {
    std::uint64_t used = 0;
    std::optional<std::uint64_t> remaining;
    std::optional<std::uint64_t> limit;
    /// Kept as received; not interpreted here.
    std::optional<std::string> reset_at;

    friend bool operator==(const QuotaWindow&, const QuotaWindow&) = default;
};

/// The result of one successful usage request.
struct AccountUsage {
    QuotaWindow window5h;
    QuotaWindow window24h;
    QuotaWindow week;
    QuotaWindow month;
    /// As received; empty when absent.
    std::string tier;
    /// The plan's display label.
    std::string plan_label;
    /// As received; empty when absent.
    std::string access_state;
    /// Whole seconds since 1970 when the answer was accepted.
    std::uint64_t fetched_at = 0;

    friend bool operator==(const AccountUsage&, const AccountUsage&) = default;
};

}  // namespace zorla::account_usage
