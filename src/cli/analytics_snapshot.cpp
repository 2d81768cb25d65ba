/*
 * Reads the metrics snapshot JSON through the shared client-document reader.
 */
#include "cli/analytics_snapshot.hpp"

#include "cli/client_json.hpp"

namespace zorla::cli {

Result<analytics::AnalyticsSnapshot> parse_analytics_snapshot_json(std::string_view text) {
    return read_client_document<analytics::AnalyticsSnapshot>(text);
}

}  // namespace zorla::cli
