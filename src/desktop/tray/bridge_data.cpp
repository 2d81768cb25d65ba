/*
 * Turns parsed web server answers into tray data. The lookup helpers accept any JSON value and
 * yield null or an empty string for a non-object or a missing key, so every reader can walk
 * untrusted shapes without checks of its own. Questions and permission requests become
 * `NeedsItem`s, route objects and the health map give an active block, and the mobile answer
 * becomes a single phone line.
 */
#include "desktop/tray/bridge_data.hpp"

#include <cmath>

#include "desktop/tray/labels.hpp"
#include "util/text.hpp"

namespace zorla::desktop::tray {

namespace {

// A cap on the elements examined, not on the items kept: skipped elements count toward it too.
constexpr std::size_t k_pending_read = 20;

const json::Value* member_of(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string string_member(const json::Value& object, const char* key) {
    const json::Value* value = member_of(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a JSON boolean true counts. A string "true" or the number 1 does not.
bool is_true(const json::Value* value) { return value && value->is_boolean() && value->get<bool>(); }

}  // namespace

std::uint64_t saturating_milliseconds(double value) {
    // Written as `!(value > 0)` so NaN, for which every comparison is false, also yields 0. A
    // value of 1500.9 yields 1500.
    if (!(value > 0)) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

std::vector<NeedsItem> read_pending_items(const json::Value& data, bool is_permission) {
    std::vector<NeedsItem> items;
    const json::Value* pending = member_of(data, "pending");
    if (!pending || !pending->is_array()) return items;
    std::size_t seen = 0;
    for (const json::Value& element : *pending) {
        // `seen` rises for every element, so if the first 20 elements all lack an `agentId`,
        // nothing is read even when later elements are valid.
        if (seen++ == k_pending_read) break;
        const json::Value* agent = member_of(element, "agentId");
        if (!agent || !agent->is_string()) continue;
        std::optional<std::string> text;
        if (!is_permission) {
            if (const json::Value* question = member_of(element, "question"); question && question->is_string())
                text = question->get<std::string>();
        } else {
            const json::Value* description = member_of(element, "description");
            const json::Value* tool = member_of(element, "tool");
            // A description made only of whitespace falls back to the tool name, so the menu never
            // shows an empty request.
            if (description && description->is_string() && !util::is_blank(description->get_ref<const std::string&>())) {
                text = description->get<std::string>();
            } else if (tool && tool->is_string()) {
                text = tool->get<std::string>();
            }
        }
        if (!text) continue;
        // `createdAt` becomes an empty string when it is missing or not a string. It does not
        // cause the item to be skipped.
        items.push_back({agent->get<std::string>(), std::move(*text), string_member(element, "createdAt"), is_permission});
    }
    return items;
}

std::vector<NeedsItem> keep_previous_needs(const std::vector<NeedsItem>& previous, bool is_permission) {
    std::vector<NeedsItem> kept;
    for (const NeedsItem& item : previous) {
        if (item.is_permission == is_permission) kept.push_back(item);
    }
    return kept;
}

ModelRoute read_model_route(const json::Value& value) {
    const json::Value* harness = member_of(value, "harness");
    // When `harness` exists but is not an object, the id and model come out empty, because
    // `string_member` refuses non-objects.
    const json::Value& inner = harness ? *harness : value;
    return {string_member(inner, "id"), string_member(value, "provider"), string_member(inner, "model")};
}

std::optional<RouteBlock> route_block(const json::Value& health, std::uint64_t now_ms, const ModelRoute& route) {
    if (!health.is_object()) return std::nullopt;
    for (const auto& [key, value] : health.items()) {
        json::Value parsed = json::Value::parse(util::trim(key), nullptr, false);
        // Keys are trimmed and parsed as JSON. A key that does not parse to an array of exactly
        // four strings is passed over, not reported.
        if (!parsed.is_array() || parsed.size() != 4) continue;
        bool all_strings = true;
        for (const json::Value& part : parsed) all_strings = all_strings && part.is_string();
        if (!all_strings) continue;
        const json::Value* until = member_of(value, "blockedUntil");
        if (!until || !until->is_number()) continue;
        const std::uint64_t until_ms = saturating_milliseconds(until->get<double>());
        // Only positions 0, 2 and 3 are compared, so the second string of the key may be anything.
        if (parsed[0] != route.id || parsed[2] != route.provider || parsed[3] != route.model) continue;
        if (until_ms <= now_ms) continue;
        const json::Value* reason = member_of(value, "reason");
        // The end is truncated to whole seconds: a `blockedUntil` of 90500 gives 90.
        return RouteBlock{reason && reason->is_string() ? reason->get<std::string>() : "runtime", until_ms / 1000};
    }
    return std::nullopt;
}

std::optional<std::string> phone_status_line(const json::Value& data) {
    const json::Value* devices = member_of(data, "devices");
    if (!devices || !devices->is_array() || devices->empty()) return std::nullopt;
    std::size_t chosen = 0;
    auto paired_at = [&](std::size_t i) { return string_member((*devices)[i], "pairedAt"); };
    for (std::size_t i = 1; i < devices->size(); ++i) {
        // Dates are compared as strings, and the `>=` lets a later element win a tie. A missing
        // `pairedAt` is an empty string and loses to any present one.
        if (paired_at(i) >= paired_at(chosen)) chosen = i;
    }
    std::string label;
    if (devices->size() >= 2) {
        label = std::to_string(devices->size()) + " phones";
    } else {
        const json::Value* name = member_of((*devices)[chosen], "name");
        if (name && name->is_string()) label = shorten_menu_text(name->get_ref<const std::string&>(), 24);
        if (label.empty()) label = "Phone";
    }
    bool local = false;
    bool relay = false;
    if (const json::Value* routes = member_of(data, "routes"); routes && routes->is_array()) {
        for (const json::Value& r : *routes) {
            // Only routes whose `connected` is a real true count. A "tunnel" route counts the same
            // as a "relay" route.
            if (!is_true(member_of(r, "connected"))) continue;
            const std::string kind = string_member(r, "kind");
            if (kind == "local") local = true;
            if (kind == "relay" || kind == "tunnel") relay = true;
        }
    }
    // The hyphen in "Wi‑Fi" is the non-breaking U+2011, so the word is not split across lines.
    const char* reach = local && relay ? "reachable on Wi\u2011Fi and via relay"
                        : local        ? "reachable on Wi\u2011Fi"
                        : relay        ? "reachable via relay"
                                       : "not reachable";
    return label + " " + reach;
}

}  // namespace zorla::desktop::tray
