#pragma once

// The tray's summary of one status poll: who is signed in, whether the
// local services answered, when they started, the members and what each
// works on, and the account's headroom or why it is missing. The menu model
// is built from it alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_usage/account_usage.hpp"
#include "cli/status_replies.hpp"
#include "records/live_status.hpp"
#include "state/user_config.hpp"

namespace zorla::desktop::tray {

/// The signed-in user of the maker's agent CLI (token, e-mail, name; each
/// trimmed, absent when blank).
using SignedInUser = state::UserConfigCredentials;

/// One member shown in the tray.
struct TrayMember {
    /// The member's `lastActivityAt` when it reads as an RFC 3339 date-time.
    std::optional<std::int64_t> last_activity;
    std::string id;
    std::string name;
    /// As received ("working", "idle", "on-break", ...).
    std::string status;
    /// The title of the job a working member works on.
    std::optional<std::string> work_title;
    std::uint64_t queued_jobs = 0;
    bool working = false;

    friend bool operator==(const TrayMember&, const TrayMember&) = default;
};

struct TraySummary {
    /// The daemon's start time, when it reads as an RFC 3339 date-time.
    std::optional<std::int64_t> started_at;
    /// Only while signed in.
    std::optional<account_usage::AccountUsage> account_usage;
    /// In the order of the source list.
    std::vector<TrayMember> members;
    std::optional<std::string> email;
    /// Why `account_usage` is missing: the first line of the last usage
    /// error, shortened to 72 characters.
    std::optional<std::string> usage_error;
    /// Connected to the local services: true in every summary made by
    /// `summarize_usage_for_tray`; false only in the initial tray state.
    bool connected = false;
    bool signed_in = false;
    /// The daemon's status answer was used.
    bool running = false;
    /// The launch-at-login policy is exactly "forced".
    bool launch_at_login = false;

    friend bool operator==(const TraySummary&, const TraySummary&) = default;
};

/// Folds one poll into a summary. `status`: the daemon's answer, if it was
/// used; `fallback_members`: used only without one; `usage` and
/// `usage_error`: what the usage poller kept for the current context. Pure.
TraySummary summarize_usage_for_tray(std::string_view launch_at_login_policy, const SignedInUser& user,
                                     const cli::StatusResponse* status,
                                     const std::vector<records::LiveStatusMember>& fallback_members,
                                     const std::optional<account_usage::AccountUsage>& usage,
                                     const std::optional<std::string>& usage_error);

}  // namespace zorla::desktop::tray
