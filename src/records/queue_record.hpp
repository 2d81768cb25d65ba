#pragma once

// The work queue's records: one item as `queue/<id>.json` stores it and the
// answers of POST /queue and GET /queue carry it, and the listing answer.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::records {

/// The status of every stored queue item.
inline constexpr std::string_view k_queue_status_queued = "queued";

/// One queue item: `queue/<id>.json` (pretty, one line feed after it) and
/// the body of the POST /queue answer (compact). `prompt`, `createdAt`,
/// `scheduledFor` and `workspace` are written as null when absent,
/// `channelId` and `threadId` left out.
struct QueueRecord {
    std::string id;
    /// "queued" in every stored item; "rejected" and "failed" only appear in
    /// answers.
    std::string status;
    std::optional<std::string> prompt;
    std::optional<std::string> created_at;
    std::optional<std::string> scheduled_for;
    std::optional<std::string> workspace;
    std::optional<std::string> channel_id;
    std::optional<std::string> thread_id;
};

/// The answer of GET /queue.
struct ItemsResponse {
    bool success = false;
    std::vector<QueueRecord> items;
};

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::QueueRecord> {
    using R = records::QueueRecord;
    static constexpr std::string_view name = "QueueRecord";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("status", &R::status),
        optional("prompt", &R::prompt),
        optional("createdAt", &R::created_at),
        optional("scheduledFor", &R::scheduled_for),
        optional("workspace", &R::workspace),
        defaulted("channelId", &R::channel_id).omit_when_absent(),
        defaulted("threadId", &R::thread_id).omit_when_absent(),
    };
};

template <>
struct RecordInfo<records::ItemsResponse> {
    using R = records::ItemsResponse;
    static constexpr std::string_view name = "ItemsResponse";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("items", &R::items),
    };
};

}  // namespace zorla::json
