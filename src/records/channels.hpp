#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::records {

/// One channel: a named group of member ids. Keys that are not named
/// fields are kept in `extra` and written back after the named fields.
struct ChannelRecord {
    std::string id;
    std::string name;
    std::string visibility;
    std::vector<std::string> member_ids;
    std::string creator_id;
    bool auto_mode_default = false;
    std::string created_at;
    std::string updated_at;
    json::ExtraFields extra;
};

/// One thread of a channel. `channel_id` is carried, not looked up.
struct ChannelThreadRecord {
    std::string id;
    std::string channel_id;
    std::string parent_message_id;
    std::string title;
    std::string creator_id;
    std::vector<std::string> member_ids;
    bool auto_mode = false;
    bool self_judge = false;
    std::uint64_t reply_count = 0;
    std::string created_at;
    std::string updated_at;
    json::ExtraFields extra;
};

/// The whole channel data: `channels.json`, and the body of the /channels
/// routes and of the web server's channel sync. Extra keys are kept.
struct ChannelsState {
    std::vector<ChannelRecord> channels;
    std::vector<ChannelThreadRecord> threads;
    std::optional<std::string> updated_at;
    json::ExtraFields extra;
};

/// The visibility of a channel that names none: a new text "public".
std::string default_channel_visibility();

/// Reads one whole document as a `ChannelsState`. The three records are
/// read only as JSON objects; an array is refused like any other value.
Result<ChannelsState> deserialize_channels_state(std::string_view document);

/// Appends the state as compact JSON: every named field always present
/// (`updatedAt` null when absent), then the extra keys in key byte order.
void serialize_channels_state(const ChannelsState& state, std::string& out);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::ChannelRecord> {
    using R = records::ChannelRecord;
    static constexpr std::string_view name = "ChannelRecord";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::keep;
    static constexpr auto extra = &R::extra;
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("name", &R::name),
        defaulted("visibility", &R::visibility, &records::default_channel_visibility),
        defaulted("memberIds", &R::member_ids),
        defaulted("creatorId", &R::creator_id),
        defaulted("autoModeDefault", &R::auto_mode_default),
        defaulted("createdAt", &R::created_at),
        defaulted("updatedAt", &R::updated_at),
    };
};

template <>
struct RecordInfo<records::ChannelThreadRecord> {
    using R = records::ChannelThreadRecord;
    static constexpr std::string_view name = "ChannelThreadRecord";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::keep;
    static constexpr auto extra = &R::extra;
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("channelId", &R::channel_id),
        defaulted("parentMessageId", &R::parent_message_id),
        defaulted("title", &R::title),
        defaulted("creatorId", &R::creator_id),
        defaulted("memberIds", &R::member_ids),
        defaulted("autoMode", &R::auto_mode),
        defaulted("selfJudge", &R::self_judge),
        defaulted("replyCount", &R::reply_count).expects("usize"),
        defaulted("createdAt", &R::created_at),
        defaulted("updatedAt", &R::updated_at),
    };
};

template <>
struct RecordInfo<records::ChannelsState> {
    using R = records::ChannelsState;
    static constexpr std::string_view name = "ChannelsState";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::keep;
    static constexpr auto extra = &R::extra;
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        defaulted("channels", &R::channels),
        defaulted("threads", &R::threads),
        optional("updatedAt", &R::updated_at),
    };
};

}  // namespace zorla::json
