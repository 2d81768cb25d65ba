/*
 * Folds one status poll into the tray's summary. It merges the daemon's status answer, when given,
 * with the stored sign-in and the usage poller's last result. The answer takes precedence for the
 * e-mail, the launch-at-login policy, and the members and jobs. Without it the fallback members
 * are shown, and none gets a work title.
 */
#include "desktop/tray/usage_summary.hpp"

#include "desktop/tray/labels.hpp"
#include "util/rfc3339.hpp"
#include "util/text.hpp"

namespace zorla::desktop::tray {

namespace {

constexpr std::size_t k_usage_error_limit = 72;

// Keeps only the trimmed text before the first newline. A line longer than 72 by `character_count`
// becomes its first 72 characters plus `k_ellipsis`: an 80-character line shows as 72 and the
// ellipsis.
std::string first_line_shortened(std::string_view error) {
    const std::size_t line_end = error.find('\n');
    std::string line(util::trim(error.substr(0, line_end)));
    if (character_count(line) <= k_usage_error_limit) return line;
    std::string shortened(first_characters(line, k_usage_error_limit));
    shortened.append(k_ellipsis);
    return shortened;
}

bool is_active_job_status(std::string_view status) {
    // Both spellings of in-progress count, beside the three other active states.
    for (std::string_view active : {"in-progress", "in_progress", "launching", "running", "working"}) {
        if (status == active) return true;
    }
    return false;
}

std::optional<std::string> work_title_of(const records::LiveStatusMember& member,
                                         const std::vector<records::LiveStatusJob>& jobs) {
    // A member not marked working gets no title, even when an active job names it. Otherwise the
    // first active job of that member with a non-blank title wins, in the order of `jobs`.
    if (!member.working) return std::nullopt;
    for (const records::LiveStatusJob& job : jobs) {
        if (job.agent_id != member.id || !is_active_job_status(job.status)) continue;
        const std::string_view title = util::trim(job.title);
        if (!title.empty()) return std::string(title);
    }
    return std::nullopt;
}

}  // namespace

TraySummary summarize_usage_for_tray(std::string_view launch_at_login_policy, const SignedInUser& user,
                                     const cli::StatusResponse* status,
                                     const std::vector<records::LiveStatusMember>& fallback_members,
                                     const std::optional<account_usage::AccountUsage>& usage,
                                     const std::optional<std::string>& usage_error) {
    TraySummary summary;
    std::optional<std::string> status_email;
    if (status && status->account.email && !util::is_blank(*status->account.email)) status_email = status->account.email;

    // Signed in with a non-blank stored token or a non-blank account e-mail from the daemon, and
    // that e-mail then replaces the stored one.
    summary.signed_in = (user.token && !util::is_blank(*user.token)) || status_email.has_value();
    summary.email = status_email ? status_email : user.email;
    if (summary.signed_in) {
        // Usage and its error are kept only while signed in, and present usage hides any error.
        if (usage) {
            summary.account_usage = usage;
        } else if (usage_error) {
            summary.usage_error = first_line_shortened(*usage_error);
        }
    }
    if (status && status->daemon) summary.started_at = util::parse_rfc3339_timestamp(status->daemon->started_at);
    summary.launch_at_login = (status ? std::string_view(status->launch_at_login_policy) : launch_at_login_policy) == "forced";

    // The static empty list gives the no-status branch an lvalue, so `jobs` binds to
    // `status->jobs` without copying it.
    static const std::vector<records::LiveStatusJob> k_no_jobs;
    const std::vector<records::LiveStatusMember>& members = status ? status->members : fallback_members;
    const std::vector<records::LiveStatusJob>& jobs = status ? status->jobs : k_no_jobs;
    for (const records::LiveStatusMember& member : members) {
        // Members with a blank id or name are left out.
        if (util::is_blank(member.id) || util::is_blank(member.name)) continue;
        TrayMember shown;
        shown.work_title = work_title_of(member, jobs);
        if (member.last_activity_at) shown.last_activity = util::parse_rfc3339_timestamp(*member.last_activity_at);
        shown.id = member.id;
        shown.name = member.name;
        shown.status = member.status;
        shown.queued_jobs = member.queued_jobs;
        shown.working = member.working;
        summary.members.push_back(std::move(shown));
    }
    summary.connected = true;
    summary.running = status != nullptr;
    return summary;
}

}  // namespace zorla::desktop::tray
