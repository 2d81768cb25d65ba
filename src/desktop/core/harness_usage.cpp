/*
 * Refreshes the shell's account-usage and harness-usage caches in the background.
 * `start_harness_usage_poll` uses two atomics to start at most one poller thread at a time. The
 * poller resolves the ownership context once, computes and stores the account usage, and refreshes
 * the harness usage. It then clears the running flag and asks for a tray refresh. Each result is
 * checked against the context captured at the start, so a context change during the network calls
 * causes that result to be dropped.
 */
#include "desktop/core/harness_usage.hpp"

#include <exception>

#include "api/loopback_client.hpp"
#include "desktop/core/bridge_routes.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/core/preferences.hpp"
#include "json/record.hpp"
#include "platform/standard_error.hpp"
#include "state/config.hpp"
#include "state/user_config.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

namespace {

// The most harnesses kept from one answer.
constexpr std::size_t k_most_harnesses = 2;

/// Whether a bearer token may be sent to `url`: over https, or to a
/// loopback host. A verified issuer is already one of these, and the API
/// base must have its origin; this keeps the token off the wire in the
/// clear whatever the issuer rules become.
bool may_carry_bearer(const util::Url& url) {
    if (url.scheme == "https") return true;
    std::string host = url.host;
    // An IPv6 host is held with its brackets, so "[::1]" becomes "::1" before the loopback test.
    if (url.host_kind == util::HostKind::ipv6 && host.size() >= 2) host = host.substr(1, host.size() - 2);
    return url.scheme == "http" && api::is_loopback_host(host);
}

// A resolution error is treated the same as having no context.
std::optional<state::OwnershipContext> resolve_or_none(const state::StateLayout& layout) {
    auto resolved = state::resolve_ownership_context(layout);
    if (!resolved.ok()) return std::nullopt;
    return std::move(*resolved);
}

void store_account_usage(Shell& shell, const std::optional<state::OwnershipContext>& context,
                         AccountUsageOutcome outcome) {
    shell.usage_answer.with([&](UsageAnswer& answer) {
        // The currency test reads the record while the cache is locked, so
        // a context reset cannot slip in between.
        if (!context || !state::ownership_context_unchanged(shell.layout(), *context)) return;
        // A new generation starts from an empty answer, so nothing from the previous context is
        // kept.
        if (answer.generation != context->generation) answer = UsageAnswer{};
        answer.generation = context->generation;
        if (auto* usage = std::get_if<account_usage::AccountUsage>(&outcome)) {
            answer.usage = std::move(*usage);
            answer.error.reset();
        } else if (auto* error = std::get_if<Error>(&outcome)) {
            answer.usage.reset();
            answer.error = error->to_string();
        } else {
            answer.usage.reset();
            answer.error.reset();
        }
    });
}

void refresh_harness_usage(Shell& shell, const std::optional<state::OwnershipContext>& context) {
    // With the preference off, the cache is set to nullopt, which is distinct from an empty list.
    if (!read_desktop_preferences(shell.layout()).quick_chat_show_usage) {
        shell.harness_usage.set(std::nullopt);
        return;
    }
    const auto bridge = shell.bridge_url.get();
    // Without a bridge URL or a context, the cache is left as it is.
    if (!bridge || !context) return;
    std::vector<HarnessUsage> harnesses;
    // Without write permission, an empty list is what gets stored.
    if (context->can_write && state::ownership_context_unchanged(shell.layout(), *context)) {
        harnesses = fetch_harness_usage(*bridge, context->generation);
    }
    // Checked again after the network call, so harnesses fetched for a context that has since
    // changed are discarded.
    if (!state::ownership_context_unchanged(shell.layout(), *context)) harnesses.clear();
    if (context_still_current(shell.layout(), context)) shell.harness_usage.set(std::move(harnesses));
}

}  // namespace

// The cheap checks come first and the network call comes last. The context is checked right before
// the fetch and again after it.
AccountUsageOutcome compute_account_usage(Shell& shell) {
    const state::StateLayout& layout = shell.layout();
    auto config = state::load_effective_config(layout, {});
    if (!config.ok()) return std::move(config).error();
    auto resolved = state::resolve_ownership_context(layout);
    if (!resolved.ok()) return std::move(resolved).error();
    if (!resolved->has_value()) return NoAccountUsage{};
    const state::OwnershipContext& context = **resolved;
    const state::UserConfigCredentials user = state::read_user_config_credentials();
    // A missing or blank token means nothing is shown, not an error.
    if (!user.token || util::is_blank(*user.token)) return NoAccountUsage{};
    const std::string digest = util::sha256_hex(*user.token);
    auto api_base = util::parse_url(config->api_base_url);
    if (!api_base.ok()) return std::move(api_base).error();
    auto issuer = util::parse_url(context.owner.issuer);
    if (!issuer.ok()) return std::move(issuer).error();
    // A token whose digest differs from the context's fingerprint is not the context's credential,
    // so it is not sent.
    if (digest != context.credential_fingerprint) return NoAccountUsage{};
    if (!util::same_origin(*api_base, *issuer)) return NoAccountUsage{};
    if (!api_base->username.empty() || !api_base->password.empty()) return NoAccountUsage{};
    if (!may_carry_bearer(*api_base)) return NoAccountUsage{};
    if (!state::ownership_context_unchanged(layout, context)) return NoAccountUsage{};
    auto usage = shell.account_usage_client().fetch_account_usage(config->api_base_url, *user.token);
    if (!usage.ok()) return std::move(usage).error();
    if (!state::ownership_context_unchanged(layout, context)) return NoAccountUsage{};
    return std::move(*usage);
}

std::vector<HarnessUsage> keep_known_harnesses(std::vector<HarnessUsage> harnesses) {
    std::vector<HarnessUsage> kept;
    for (HarnessUsage& harness : harnesses) {
        // Stops once two are kept. Harnesses with other ids do not count toward the limit.
        if (kept.size() == k_most_harnesses) break;
        if (harness.id == "codex" || harness.id == "claude") kept.push_back(std::move(harness));
    }
    return kept;
}

std::vector<HarnessUsage> fetch_harness_usage(std::string_view bridge_url, std::string_view generation) {
    auto url = bridge_api_url(bridge_url, k_harness_usage_route);
    // Every failure, including a bad route URL, gives an empty list.
    if (!url.ok()) return {};
    auto answer = get_from_bridge(*url, generation, k_harness_usage_timeout);
    if (!answer.ok()) return {};
    auto response = json::read_document<HarnessUsageResponse>(answer->body);
    if (!response.ok() || !response->success) return {};
    return keep_known_harnesses(std::move(response->data.harnesses));
}

void poll_harness_usage(const ShellRef& shell) {
    // Catches everything, so an exception cannot skip the flag reset below.
    try {
        const std::optional<state::OwnershipContext> context = resolve_or_none(shell->layout());
        store_account_usage(*shell, context, compute_account_usage(*shell));
        refresh_harness_usage(*shell, context);
    } catch (...) {
        platform::write_error_line("usage refresh failed: " + describe_exception(std::current_exception()));
    }
    // Runs after the try block, so the running flag is cleared on every path.
    shell->usage_poll_running.store(false);
    spawn_tray_refresh(shell, UsageRefresh::no);
}

bool start_harness_usage_poll(const ShellRef& shell) {
    // With no request pending, there is nothing to start, and that counts as success.
    if (!shell->usage_refresh_requested.load()) return true;
    // exchange returns the previous value. If a poller is already running, the request stays for a
    // later poll.
    if (shell->usage_poll_running.exchange(true)) return true;
    // The request is cleared before the thread starts, so a request made while the poller runs is
    // kept for the next round.
    shell->usage_refresh_requested.store(false);
    if (shell->threads().start([shell] { poll_harness_usage(shell); })) return true;
    // When no thread could be started, both flags are restored so a later poll tries again.
    shell->usage_poll_running.store(false);
    shell->usage_refresh_requested.store(true);
    return false;
}

}  // namespace zorla::desktop::core
