/*
 * Turns telemetry events and runs into usage records and folds them into totals, ranked top lists
 * and a bounded list of recent records. usage_from_event and usage_from_run read a JSON view by
 * trying several spellings of each key. build_usage_metrics collects event records before run
 * records and hands them to summarise_usage, which feeds each one, with its index as list
 * position, into a UsageTally. The tally keeps running sums, one group per harness, provider and
 * model label, and a NewestFirst store of recent records. Tallies can be merged, and finish
 * consumes one to produce UsageMetrics.
 */
#include "analytics/usage.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "analytics/json_lookup.hpp"
#include "util/text.hpp"

namespace zorla::analytics {

namespace {

// Each ranked top list is cut to this many groups after sorting.
constexpr std::size_t k_top_limit = 8;
// Capacity given to the recent-record store in the constructor, however many records are added.
constexpr std::size_t k_recent_limit = 12;

// Alternative spellings of the same quantity, handed as a whole list to the lookup helpers.
constexpr std::string_view k_total_tokens[] = {"tokens", "totalTokens", "total_tokens"};
constexpr std::string_view k_input_tokens[] = {"inputTokens", "input_tokens", "promptTokens", "prompt_tokens"};
constexpr std::string_view k_output_tokens[] = {"outputTokens", "output_tokens", "completionTokens", "completion_tokens"};
constexpr std::string_view k_event_duration[] = {"durationMs", "duration_ms", "elapsedMs", "elapsed_ms"};
constexpr std::string_view k_event_harness[] = {"harness", "transport", "clientType", "client_type"};
// Read from the top level of the event rather than from its metadata, and only when the metadata
// names no harness.
constexpr std::string_view k_event_harness_fallback[] = {"surface", "clientType", "client_type"};
constexpr std::string_view k_agent[] = {"agentId", "agent_id"};
constexpr std::string_view k_run_start[] = {"startedAt", "started_at", "createdAt", "created_at"};
constexpr std::string_view k_run_finish[] = {"finishedAt", "finished_at", "completedAt", "completed_at"};
constexpr std::string_view k_run_duration[] = {"durationMs", "duration_ms"};

// Two-step paths under a usage object, consulted only when none of the flat keys gives a count.
constexpr Path k_total_token_paths[] = {{"usage", "tokens"}, {"usage", "totalTokens"}, {"usage", "total_tokens"}};
constexpr Path k_input_token_paths[] = {{"usage", "inputTokens"}, {"usage", "promptTokens"}, {"usage", "input_tokens"}};
constexpr Path k_output_token_paths[] = {
    {"usage", "outputTokens"}, {"usage", "completionTokens"}, {"usage", "output_tokens"}};
constexpr Path k_provider_paths[] = {{"effectiveModel", "provider"}, {"model", "provider"}};
constexpr Path k_model_paths[] = {{"effectiveModel", "model"}, {"model", "model"}};

// Adds without wrapping: a sum that would pass the u64 maximum sticks at the maximum, so max-1
// plus 5 gives max. The test max - b cannot underflow, so every total and group sum only grows.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Flat keys take precedence over nested paths; when neither gives a count the result is 0, so an
// absent count and a zero count look the same to callers.
std::uint64_t count_or_zero(json::View object, Keys keys, Paths paths) {
    if (auto count = first_count_by_keys(object, keys)) return *count;
    return first_count_by_paths(object, paths).value_or(0);
}

// The harness label of a run is an explicit transport, then harness, then a guess from the
// lowercased command text matched in the order shown, so a command naming two clients takes the
// first match. Without any of these the first label is the default.
std::string_view run_harness(json::View run) {
    if (auto transport = text_at(run, "transport")) return *transport;
    if (auto harness = text_at(run, "harness")) return *harness;
    if (auto command = text_at(run, "command")) {
        const std::string lowered = util::ascii_lowercase(*command);
        if (text_contains(lowered, "varnholt")) return "varnholt-cli";
        if (text_contains(lowered, "codex")) return "codex-cli";
        if (text_contains(lowered, "claude")) return "claude-code-cli";
    }
    return "varnholt-cli";
}

// Copies an optional view into an owned string so that the value outlives the input document.
std::optional<std::string> owned(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Builds the owned record kept in the recent list; UsageItem texts are views into the input, so
// each one is copied here.
UsageRecord record_of(const UsageItem& item) {
    UsageRecord record;
    record.at = owned(item.at);
    record.source = std::string(item.source);
    record.harness = std::string(item.harness);
    record.agent_id = owned(item.agent_id);
    record.provider = owned(item.provider);
    record.model = owned(item.model);
    record.tokens = item.tokens;
    record.input_tokens = item.input_tokens;
    record.output_tokens = item.output_tokens;
    record.duration_ms = item.duration_ms;
    record.status = owned(item.status);
    return record;
}

}  // namespace

// Counts, names and status come from the metadata object when present, else from the event itself;
// the event name and timestamp are always read from the top level.
std::optional<UsageItem> usage_from_event(json::View event) {
    const json::View lookup = event.has("metadata") ? event.get("metadata") : event;
    const std::string_view name = text_at(event, "event").value_or(std::string_view());

    UsageItem item;
    const std::uint64_t total = count_or_zero(lookup, k_total_tokens, k_total_token_paths);
    item.input_tokens = count_or_zero(lookup, k_input_tokens, k_input_token_paths);
    item.output_tokens = count_or_zero(lookup, k_output_tokens, k_output_token_paths);
    item.duration_ms = first_count_by_keys(lookup, k_event_duration).value_or(0);
    item.provider = text_at(lookup, "provider");
    if (!item.provider) item.provider = first_text_by_paths(lookup, k_provider_paths);
    item.model = text_at(lookup, "model");
    if (!item.model) item.model = first_text_by_paths(lookup, k_model_paths);

    // An event is kept if it carries any count, provider or model, or if its name contains usage
    // or chat or starts with "launcher."; an event named "chat.open" with no numbers still gives a
    // record with zero tokens.
    const bool carries_usage = total != 0 || item.input_tokens != 0 || item.output_tokens != 0 ||
                               item.duration_ms != 0 || item.provider || item.model;
    if (!carries_usage && !text_contains(name, "usage") && !text_contains(name, "chat") &&
        !name.starts_with("launcher.")) {
        return std::nullopt;
    }

    // The fallback lookup inside value_or is evaluated even when the metadata names a harness; its
    // result is used only when it does not.
    item.harness = first_text_by_keys(lookup, k_event_harness)
                       .value_or(first_text_by_keys(event, k_event_harness_fallback).value_or("telemetry"));
    item.status = text_at(lookup, "status");
    // With no explicit status and a non-empty event name, the name stands in as the status.
    if (!item.status && !name.empty()) item.status = name;
    item.source = name;
    item.at = text_at(event, "timestamp");
    item.agent_id = first_text_by_keys(lookup, k_agent);
    // Total is the larger of the reported total and input plus output: total 0, input 30, output
    // 12 gives 42, while total 50 with the same parts stays 50.
    item.tokens = std::max(total, saturating_add(item.input_tokens, item.output_tokens));
    return item;
}

std::optional<UsageItem> usage_from_run(json::View run) {
    UsageItem item;
    item.status = text_at(run, "status");
    const auto start = first_text_by_keys(run, k_run_start);
    const auto finish = first_text_by_keys(run, k_run_finish);
    // A run with none of status, start or finish yields no record.
    if (!item.status && !start && !finish) return std::nullopt;

    // Provider and model come from the effective model object, under either spelling, and each one
    // that is absent there falls back to a top-level key of the run.
    const json::View model_object = run.has("effectiveModel") ? run.get("effectiveModel") : run.get("effective_model");
    if (!model_object.missing()) {
        item.provider = text_at(model_object, "provider");
        item.model = text_at(model_object, "model");
    }
    if (!item.provider) item.provider = text_at(run, "provider");
    if (!item.model) item.model = text_at(run, "model");

    item.harness = run_harness(run);
    // An explicit duration wins; otherwise it is finish minus start when both parse and finish is
    // not earlier, else it stays 0. A start at 1000 ms and a finish at 4500 ms give 3500.
    if (auto duration = first_count_by_keys(run, k_run_duration)) {
        item.duration_ms = *duration;
    } else if (start && finish) {
        const auto started = parse_time_ms(*start);
        const auto finished = parse_time_ms(*finish);
        if (started && finished && *finished >= *started) item.duration_ms = *finished - *started;
    }
    item.source = "run";
    // The record's time is the finish time when known, else the start time, else none.
    item.at = finish ? finish : start;
    item.agent_id = first_text_by_keys(run, k_agent);
    // Run counts are read from flat keys only, and unlike events the total is not raised to input
    // plus output.
    item.tokens = first_count_by_keys(run, k_total_tokens).value_or(0);
    item.input_tokens = first_count_by_keys(run, k_input_tokens).value_or(0);
    item.output_tokens = first_count_by_keys(run, k_output_tokens).value_or(0);
    return item;
}

UsageTally::UsageTally() : m_recent(k_recent_limit) {}

// Absent or blank labels are not counted. A new label gets an empty group, and last_at keeps the
// greatest timestamp under plain string comparison.
void UsageTally::count_in(Groups& groups, const std::optional<std::string_view>& label, const UsageItem& item) {
    if (!label || util::is_blank(*label)) return;
    auto found = groups.find(*label);
    // Looking up with a string_view works because the std::less<> comparator is transparent; the
    // label is copied into a string only when inserting.
    if (found == groups.end()) found = groups.emplace(std::string(*label), Group{}).first;
    Group& group = found->second;
    ++group.count;
    group.tokens = saturating_add(group.tokens, item.tokens);
    group.duration_ms = saturating_add(group.duration_ms, item.duration_ms);
    if (item.at && (!group.last_at || *group.last_at < *item.at)) group.last_at = std::string(*item.at);
}

void UsageTally::add(const UsageItem& item, const ListPosition& position) {
    ++m_totals.total_records;
    // Only the statuses launching, running and queued count as active sessions.
    if (item.status && (*item.status == "launching" || *item.status == "running" || *item.status == "queued")) {
        ++m_totals.active_sessions;
    }
    m_totals.total_tokens = saturating_add(m_totals.total_tokens, item.tokens);
    m_totals.input_tokens = saturating_add(m_totals.input_tokens, item.input_tokens);
    m_totals.output_tokens = saturating_add(m_totals.output_tokens, item.output_tokens);
    m_totals.total_duration_ms = saturating_add(m_totals.total_duration_ms, item.duration_ms);
    // Only records with a nonzero duration are counted here, so untimed records do not pull down
    // the average computed in finish.
    if (item.duration_ms != 0) ++m_timed;
    count_in(m_harnesses, item.harness, item);
    count_in(m_providers, item.provider, item);
    count_in(m_models, item.model, item);
    // admits is asked first so that record_of copies strings only for a record that will enter the
    // recent list.
    if (m_recent.admits(item.at, position)) m_recent.offer(record_of(item), owned(item.at), position);
}

// Adds each group of from into the group with the same label, creating it when absent. A newer
// last_at is moved across, and from is then cleared because its strings may have been moved out.
void UsageTally::merge_groups(Groups& into, Groups& from) {
    for (auto& [label, group] : from) {
        Group& mine = into[label];
        mine.count += group.count;
        mine.tokens = saturating_add(mine.tokens, group.tokens);
        mine.duration_ms = saturating_add(mine.duration_ms, group.duration_ms);
        if (group.last_at && (!mine.last_at || *mine.last_at < *group.last_at)) mine.last_at = std::move(group.last_at);
    }
    from.clear();
}

// The records of other must lie after this tally's in the list for the recent store's merge to
// keep its order; other is reset to a fresh tally afterwards.
void UsageTally::merge(UsageTally&& other) {
    m_totals.total_records += other.m_totals.total_records;
    m_totals.active_sessions += other.m_totals.active_sessions;
    m_totals.total_tokens = saturating_add(m_totals.total_tokens, other.m_totals.total_tokens);
    m_totals.input_tokens = saturating_add(m_totals.input_tokens, other.m_totals.input_tokens);
    m_totals.output_tokens = saturating_add(m_totals.output_tokens, other.m_totals.output_tokens);
    m_totals.total_duration_ms = saturating_add(m_totals.total_duration_ms, other.m_totals.total_duration_ms);
    m_timed += other.m_timed;
    merge_groups(m_harnesses, other.m_harnesses);
    merge_groups(m_providers, other.m_providers);
    merge_groups(m_models, other.m_models);
    m_recent.merge(std::move(other.m_recent));
    other = UsageTally();
}

// Sorts by count, then tokens, then duration, all descending. Groups a (count 3, tokens 10) and b
// (count 3, tokens 20) rank b first. Only the first k_top_limit are kept.
std::vector<UsageBreakdown> UsageTally::ranked(const Groups& groups) {
    std::vector<UsageBreakdown> list;
    list.reserve(groups.size());
    for (const auto& [label, group] : groups) {
        list.push_back(UsageBreakdown{label, group.count, group.tokens, group.duration_ms, group.last_at});
    }
    // The groups come in label order, which settles every remaining tie.
    std::stable_sort(list.begin(), list.end(), [](const UsageBreakdown& a, const UsageBreakdown& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.tokens != b.tokens) return a.tokens > b.tokens;
        return a.duration_ms > b.duration_ms;
    });
    if (list.size() > k_top_limit) list.resize(k_top_limit);
    return list;
}

// Callable only on an rvalue, because it moves the totals and the recent list out and leaves the
// tally spent.
UsageMetrics UsageTally::finish() && {
    UsageMetrics usage = std::move(m_totals);
    // Integer average over timed records only, 0 when there are none: durations 1000, 0 and 2001
    // give 3001 / 2 = 1500.
    usage.average_duration_ms = m_timed == 0 ? 0 : usage.total_duration_ms / m_timed;
    usage.recent = std::move(m_recent).take();
    // The front of the recent list is the newest record, so its time becomes the last usage time;
    // with no recent records the field keeps its default.
    if (!usage.recent.empty()) usage.last_usage_at = usage.recent.front().at;
    usage.top_harnesses = ranked(m_harnesses);
    usage.top_providers = ranked(m_providers);
    usage.top_models = ranked(m_models);
    return usage;
}

UsageMetrics summarise_usage(const std::vector<UsageItem>& items) {
    UsageTally tally;
    // Each record's position carries its index in items, so records are ordered by where they sit
    // in the list.
    for (std::size_t i = 0; i < items.size(); ++i) tally.add(items[i], ListPosition{0, std::nullopt, i});
    return std::move(tally).finish();
}

// Events are collected before runs, the order summarise_usage expects; any event or run its reader
// rejects is dropped.
UsageMetrics build_usage_metrics(const std::vector<json::View>& runs, const std::vector<json::View>& events) {
    std::vector<UsageItem> items;
    for (const json::View& event : events) {
        if (auto item = usage_from_event(event)) items.push_back(*item);
    }
    for (const json::View& run : runs) {
        if (auto item = usage_from_run(run)) items.push_back(*item);
    }
    return summarise_usage(items);
}

}  // namespace zorla::analytics
