// tray-menu-probe: reads one JSON document on standard input that gives
// every input of the tray's menu model and prints the model's entry tree as
// JSON on standard output. See `--help` for the input. A test tool, not
// installed.

#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/tray/menu_model.hpp"

namespace {

using nlohmann::json;
namespace tray = zorla::desktop::tray;

// Printed verbatim by --help. The keys and defaults must match read_input and read_summary,
// because a missing or null key takes the fallback passed there.
constexpr std::string_view k_help = R"(usage: tray-menu-probe < input.json

Reads one JSON object on standard input and prints the tray menu that the
menu model builds from it, as pretty JSON: a list of entries, each with
"id", "label", "kind" ("item", "check", "separator", "submenu"),
"enabled", "checked" (check items), "accelerator" (or null), "detail",
"tooltip" and "decoration" (when present) and "children" (submenus).
Exit status 0; 2 for a bad command line or input, with one line on
standard error.

Every key is optional; a missing key takes the default shown.
{
  "clockKnown": false,             local UTC offset known
  "utcOffsetSeconds": 0,           seconds added to get local time
  "nowSeconds": 0,                 the current time, unix seconds
  "twelveHourClock": false,
  "phoneStatus": null,             one line on the paired phone
  "contextGeneration": "locked",
  "routingKnown": false,
  "showHeadroom": false,
  "quickChatEnabled": false,
  "membersOnBreak": [],            member ids
  "needs": [ {"memberId": "", "text": "", "createdAt": "", "isPermission": false} ],
  "memberRouting": { "<member id>": {"primary": "", "fallbacks": [],
      "activeFallback": null, "blockReason": null, "blockedUntil": null} },
  "harnessUsage": null,            or [ {"key", "source", "label",
      "error": null, "windows": [ {"label", "known": false,
      "percentLeft": 0, "reset": null} ]} ]
  "summary": {
    "connected": false, "signedIn": false, "running": false,
    "launchAtLogin": false, "startedAt": null, "email": null,
    "usageError": null,
    "accountUsage": null,          or {"planLabel", "tier", "accessState",
      "fetchedAt", "window5h" | "window24h" | "week" | "month":
      {"used": 0, "remaining": null, "limit": null, "resetAt": null}}
    "members": [ {"id", "name", "status", "working": false,
      "queuedJobs": 0, "workTitle": null, "lastActivity": null} ]
  }
}
)";

// A missing key and a JSON null both give the fallback; any other value goes through get<T>, which
// throws on a type mismatch, and main turns that into exit 2. With a deduced T, value_or(in,
// "connected", false) reads a bool, and value_or(in, "members", json::array()) returns a json
// array by value.
template <class T>
T value_or(const json& object, const char* key, T fallback) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    return found->get<T>();
}

// Null and a missing key are treated alike, so the input cannot tell an explicit null apart from
// an omitted key.
template <class T>
std::optional<T> optional_of(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->get<T>();
}

// Returns a reference, so the empty fallback is a function-static object that outlives the call,
// not a temporary.
const json& object_or_empty(const json& object, const char* key) {
    static const json k_empty = json::object();
    auto found = object.find(key);
    return found == object.end() || found->is_null() ? k_empty : *found;
}

// A missing window key gives used 0 and empty remaining, limit and reset.
zorla::account_usage::QuotaWindow read_quota(const json& usage, const char* key) {
    const json& window = object_or_empty(usage, key);
    zorla::account_usage::QuotaWindow out;
    out.used = value_or<std::uint64_t>(window, "used", 0);
    out.remaining = optional_of<std::uint64_t>(window, "remaining");
    out.limit = optional_of<std::uint64_t>(window, "limit");
    out.reset_at = optional_of<std::string>(window, "resetAt");
    return out;
}

// The four quota windows are read only when accountUsage is present and not null; inside it, any
// window that is left out reads as zero usage.
tray::TraySummary read_summary(const json& in) {
    tray::TraySummary summary;
    summary.connected = value_or(in, "connected", false);
    summary.signed_in = value_or(in, "signedIn", false);
    summary.running = value_or(in, "running", false);
    summary.launch_at_login = value_or(in, "launchAtLogin", false);
    summary.started_at = optional_of<std::int64_t>(in, "startedAt");
    summary.email = optional_of<std::string>(in, "email");
    summary.usage_error = optional_of<std::string>(in, "usageError");
    if (auto usage = in.find("accountUsage"); usage != in.end() && !usage->is_null()) {
        zorla::account_usage::AccountUsage account;
        account.window5h = read_quota(*usage, "window5h");
        account.window24h = read_quota(*usage, "window24h");
        account.week = read_quota(*usage, "week");
        account.month = read_quota(*usage, "month");
        account.tier = value_or<std::string>(*usage, "tier", "");
        account.plan_label = value_or<std::string>(*usage, "planLabel", "");
        account.access_state = value_or<std::string>(*usage, "accessState", "");
        account.fetched_at = value_or<std::uint64_t>(*usage, "fetchedAt", 0);
        summary.account_usage = std::move(account);
    }
    // The loop walks the array copy returned by value_or, which lives for the whole loop.
    for (const json& m : value_or(in, "members", json::array())) {
        tray::TrayMember member;
        member.id = value_or<std::string>(m, "id", "");
        member.name = value_or<std::string>(m, "name", "");
        member.status = value_or<std::string>(m, "status", "");
        member.working = value_or(m, "working", false);
        member.queued_jobs = value_or<std::uint64_t>(m, "queuedJobs", 0);
        member.work_title = optional_of<std::string>(m, "workTitle");
        member.last_activity = optional_of<std::int64_t>(m, "lastActivity");
        summary.members.push_back(std::move(member));
    }
    return summary;
}

// A top-level value that is not an object, null included, is refused here; any bad field further
// down throws from get.
tray::TrayMenuInput read_input(const json& in) {
    if (!in.is_object()) throw std::runtime_error("the input is not a JSON object");
    tray::TrayMenuInput input;
    input.clock_known = value_or(in, "clockKnown", false);
    input.utc_offset_seconds = value_or<std::int64_t>(in, "utcOffsetSeconds", 0);
    input.now_seconds = value_or<std::uint64_t>(in, "nowSeconds", 0);
    input.twelve_hour_clock = value_or(in, "twelveHourClock", false);
    input.phone_status = optional_of<std::string>(in, "phoneStatus");
    input.context_generation = value_or<std::string>(in, "contextGeneration", "locked");
    input.routing_known = value_or(in, "routingKnown", false);
    input.show_headroom = value_or(in, "showHeadroom", false);
    input.quick_chat_enabled = value_or(in, "quickChatEnabled", false);
    // A non-string id makes get throw, so the whole input is refused.
    for (const json& id : value_or(in, "membersOnBreak", json::array())) input.members_on_break.insert(id.get<std::string>());
    for (const json& n : value_or(in, "needs", json::array())) {
        // The brace list fills the need in member declaration order, so it must follow that order:
        // memberId, text, createdAt, isPermission.
        input.needs.push_back({value_or<std::string>(n, "memberId", ""), value_or<std::string>(n, "text", ""),
                               value_or<std::string>(n, "createdAt", ""), value_or(n, "isPermission", false)});
    }
    // Each key of memberRouting becomes the member id; a key repeated in the JSON keeps only the
    // value the parser retained.
    for (const auto& [id, r] : object_or_empty(in, "memberRouting").items()) {
        tray::MemberRouting routing;
        routing.blocked_until = optional_of<std::uint64_t>(r, "blockedUntil");
        routing.primary = value_or<std::string>(r, "primary", "");
        routing.fallbacks = value_or(r, "fallbacks", std::vector<std::string>{});
        routing.active_fallback = optional_of<std::string>(r, "activeFallback");
        routing.block_reason = optional_of<std::string>(r, "blockReason");
        input.member_routing[id] = std::move(routing);
    }
    // A missing or null harnessUsage leaves harness_usage at its default. An empty list [] sets it
    // to an empty list of rows, and a value that is not an array throws.
    if (auto usage = in.find("harnessUsage"); usage != in.end() && !usage->is_null()) {
        std::vector<tray::UsageRow> rows;
        for (const json& r : usage->get<json::array_t>()) {
            tray::UsageRow row;
            row.key = value_or<std::string>(r, "key", "");
            row.source = value_or<std::string>(r, "source", "");
            row.label = value_or<std::string>(r, "label", "");
            row.error = optional_of<std::string>(r, "error");
            for (const json& w : value_or(r, "windows", json::array())) {
                // The range is checked before narrowing, because the cast to uint8_t would
                // otherwise wrap: 300 would become 44.
                const auto percent = value_or<std::uint64_t>(w, "percentLeft", 0);
                if (percent > 100) throw std::runtime_error("percentLeft must be 0 to 100");
                // Aggregate order here is reset, label, known, then the percentage.
                row.windows.push_back({optional_of<std::int64_t>(w, "reset"), value_or<std::string>(w, "label", ""),
                                       value_or(w, "known", false), static_cast<std::uint8_t>(percent)});
            }
            rows.push_back(std::move(row));
        }
        input.harness_usage = std::move(rows);
    }
    // A missing summary is read from an empty object, so every summary field takes its default.
    input.summary = read_summary(object_or_empty(in, "summary"));
    return input;
}

// The trailing return covers a value outside the four enumerators.
const char* kind_name(tray::EntryKind kind) {
    switch (kind) {
        case tray::EntryKind::item: return "item";
        case tray::EntryKind::check_item: return "check";
        case tray::EntryKind::separator: return "separator";
        case tray::EntryKind::submenu: return "submenu";
    }
    return "item";
}

// The alternatives are tried as member badge, status dots, then gauge; any other alternative is
// printed as {"inbox": true}.
nlohmann::ordered_json decoration_json(const tray::TrayMenuDecoration& decoration) {
    if (const auto* badge = std::get_if<tray::MemberBadge>(&decoration))
        return {{"memberBadge", {{"memberId", badge->member_id}, {"state", badge->state}}}};
    if (const auto* dots = std::get_if<tray::StatusDots>(&decoration)) return {{"statusDots", dots->codes}};
    if (const auto* gauge = std::get_if<tray::Gauge>(&decoration))
        return {{"gauge", {{"known", gauge->known}, {"percentLeft", gauge->percent_left}}}};
    return {{"inbox", true}};
}

// ordered_json keeps insertion order, so each entry's keys come out in the order they are set
// here. "accelerator" is always written, as null when there is none. "checked" is written only for
// check items and "children" only for submenus, with recursion into them. detail, tooltip and
// decoration are omitted when absent.
nlohmann::ordered_json entries_json(const std::vector<tray::TrayMenuEntry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const tray::TrayMenuEntry& entry : entries) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["id"] = entry.id;
        e["label"] = entry.label;
        e["kind"] = kind_name(entry.kind);
        e["enabled"] = entry.enabled;
        if (entry.kind == tray::EntryKind::check_item) e["checked"] = entry.checked;
        e["accelerator"] = entry.accelerator ? nlohmann::ordered_json(*entry.accelerator) : nlohmann::ordered_json(nullptr);
        if (entry.detail) e["detail"] = *entry.detail;
        if (entry.tooltip) e["tooltip"] = *entry.tooltip;
        if (entry.decoration) e["decoration"] = decoration_json(*entry.decoration);
        if (entry.kind == tray::EntryKind::submenu) e["children"] = entries_json(entry.children);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

// Only a single --help or -h argument prints the help; any other argument count is a usage error
// with exit 2.
int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << k_help;
        return 0;
    }
    if (argc != 1) {
        std::cerr << "usage: tray-menu-probe < input.json (see --help)\n";
        return 2;
    }
    // The extra parentheses stop the declaration being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // Parse errors, type errors from get and the range and object checks all derive from
    // std::exception and end here, as one line and exit 2.
    try {
        const tray::TrayMenuInput input = read_input(json::parse(text));
        // dump(2) pretty-prints with a two-space indent.
        std::cout << entries_json(tray::build_tray_menu_model(input)).dump(2) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "tray-menu-probe: " << e.what() << '\n';
        return 2;
    }
    return 0;
}
