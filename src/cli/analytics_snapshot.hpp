#pragma once

// The analytics snapshot as the command-line tool and the desktop shell read
// it from the analytics service's GET /metrics answer, with the service's
// own record tables (analytics/snapshot.hpp): every field held exactly as
// read, so that it can be written out again unchanged.

#include <string_view>

#include "analytics/snapshot.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The body of a 2xx GET /metrics answer. The first fault anywhere in the
/// snapshot fails the whole reading (errors: client_json.hpp).
Result<analytics::AnalyticsSnapshot> parse_analytics_snapshot_json(std::string_view text);

}  // namespace zorla::cli
