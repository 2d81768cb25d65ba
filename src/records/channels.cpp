/*
 * Reads channel state and writes it compactly through the generic JSON record code. Also gives the
 * default that the ChannelRecord field table calls when "visibility" is absent.
 */
#include "records/channels.hpp"

namespace zorla::records {

std::string default_channel_visibility() {
    return "public";
}

Result<ChannelsState> deserialize_channels_state(std::string_view document) {
    return json::read_document<ChannelsState>(document);
}

void serialize_channels_state(const ChannelsState& state, std::string& out) {
    json::write_document(out, state, json::Style::compact);
}

}  // namespace zorla::records
