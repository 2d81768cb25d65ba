#pragma once

// What the tray reads from the web server's answers: waiting questions and
// permission requests, the engine routes of a member and their blocks, and
// the paired phone. Each reader yields data or nothing; none reports an
// error. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "desktop/tray/menu_model.hpp"

namespace zorla::desktop::tray {

/// One engine route as the web server describes it; each text is empty
/// when missing or not a string.
struct ModelRoute {
    std::string id;
    std::string provider;
    std::string model;

    friend bool operator==(const ModelRoute&, const ModelRoute&) = default;
};

/// The block of a route: why, and until when (unix seconds).
struct RouteBlock {
    std::string reason;
    std::uint64_t until = 0;

    friend bool operator==(const RouteBlock&, const RouteBlock&) = default;
};

/// The items of the `pending` array of a questions (`is_permission`
/// false) or permission requests answer: of its first 20 elements, those
/// with a string `agentId` and a text (a question's `question`; a
/// request's non-blank `description`, else its `tool`).
std::vector<NeedsItem> read_pending_items(const json::Value& data, bool is_permission);

/// The items of `previous` of the one kind, in their order.
std::vector<NeedsItem> keep_previous_needs(const std::vector<NeedsItem>& previous, bool is_permission);

/// A route object: `id` and `model` from its nested `harness` object when
/// it has one (else from itself), `provider` from itself.
ModelRoute read_model_route(const json::Value& value);

/// The first entry of `health` (in ascending key order) whose key is a JSON
/// array of four strings naming the route (id, any, provider, model) and
/// whose `blockedUntil` (milliseconds) lies after `now_ms`: its `reason`
/// ("runtime" when it has none) and the end in whole seconds.
std::optional<RouteBlock> route_block(const json::Value& health, std::uint64_t now_ms, const ModelRoute& route);

/// "<label> <reachability>" for the mobile status answer: the label is
/// "{} phones" for two or more devices, else the newest device's name
/// (24 characters at most) or "Phone"; nothing without devices.
std::optional<std::string> phone_status_line(const json::Value& data);

/// A double as milliseconds: the fraction dropped, negative values (and
/// NaN) 0, values beyond the range the largest one.
std::uint64_t saturating_milliseconds(double value);

}  // namespace zorla::desktop::tray
