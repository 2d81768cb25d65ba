#pragma once

// The web server's answer to GET /api/harnesses/usage?refresh=1: the usage
// windows of the agent harnesses. Keys not listed are ignored; a key given
// twice, a missing required key, a value of the wrong type or a null where
// a list is expected makes the whole answer unreadable.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::desktop::core {

struct UsageWindow {
    std::string label;
    /// An RFC 3339 date-time at which the window resets.
    std::optional<std::string> resets_at;
    /// Integers are read as floating-point numbers.
    std::optional<double> used_percent;

    friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct HarnessUsage {
    /// Only "codex" and "claude" are kept.
    std::string id;
    std::string label;
    std::vector<UsageWindow> windows;
    /// What to show when there are no windows.
    std::optional<std::string> message;

    friend bool operator==(const HarnessUsage&, const HarnessUsage&) = default;
};

struct HarnessUsageData {
    std::vector<HarnessUsage> harnesses;
};

struct HarnessUsageResponse {
    /// Only true counts as an answer.
    bool success = false;
    HarnessUsageData data;
};

}  // namespace zorla::desktop::core

namespace zorla::json {

template <>
struct RecordInfo<desktop::core::UsageWindow> {
    using R = desktop::core::UsageWindow;
    static constexpr std::string_view name = "UsageWindow";
    static constexpr auto fields = std::tuple{
        required("label", &R::label),
        optional("resetsAt", &R::resets_at),
        optional("usedPercent", &R::used_percent),
    };
};

template <>
struct RecordInfo<desktop::core::HarnessUsage> {
    using R = desktop::core::HarnessUsage;
    static constexpr std::string_view name = "HarnessUsage";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("label", &R::label),
        defaulted("windows", &R::windows),
        optional("message", &R::message),
    };
};

template <>
struct RecordInfo<desktop::core::HarnessUsageData> {
    using R = desktop::core::HarnessUsageData;
    static constexpr std::string_view name = "Data";
    static constexpr auto fields = std::tuple{
        defaulted("harnesses", &R::harnesses),
    };
};

template <>
struct RecordInfo<desktop::core::HarnessUsageResponse> {
    using R = desktop::core::HarnessUsageResponse;
    static constexpr std::string_view name = "Response";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("data", &R::data),
    };
};

}  // namespace zorla::json
