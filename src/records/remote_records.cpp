/*
 * Maps each RemoteState to the name written as remoteState in the result records.
 */
#include "records/remote_records.hpp"

namespace zorla::records {

std::string_view to_json_text(RemoteState state) {
    switch (state) {
    case RemoteState::unknown: return "unknown";
    case RemoteState::available: return "available";
    case RemoteState::unsupported: return "unsupported";
    case RemoteState::disabled: return "disabled";
    case RemoteState::idle: return "idle";
    case RemoteState::failed: return "failed";
    }
    // Reached only for a value outside the named enumerators, which then reads as unknown.
    return "unknown";
}

}  // namespace zorla::records
