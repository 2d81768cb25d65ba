#pragma once

// The daemon's answers as the command-line tool and the desktop shell read
// them (GET /status; POST /stop, /auth/login and /auth/logout), and the
// queue listing the tool prints. The records are the daemon's own: their
// declarations already carry the clients' presence rules, so one table
// serves the daemon's writer and these readers.

#include <string>
#include <string_view>

#include "records/local_api_replies.hpp"
#include "records/queue_record.hpp"
#include "util/error.hpp"

namespace zorla::cli {

using records::AccountState;
using records::StatusOwnership;
using records::StatusResponse;
using records::LifecycleResponse;

/// The body of a GET /status answer. Every caller (the status report, the
/// service probes, the tray) reads it here. Errors: client_json.hpp.
Result<records::StatusResponse> parse_status_response_json(std::string_view text);

/// The body of a lifecycle answer ({success, message}).
Result<records::LifecycleResponse> parse_lifecycle_response_json(std::string_view text);

/// The queue listing as `zorla queue` prints it: pretty JSON (two spaces
/// per level, `success` then `items`, each item's keys in the queue
/// record's order, an empty list as `[]`) and one line feed. Cannot fail.
std::string serialize_items_response(const records::ItemsResponse& response);

}  // namespace zorla::cli
