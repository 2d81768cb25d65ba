/*
 * Turns an analytics snapshot into compact JSON through the generic record writer.
 */
#include "analytics/snapshot.hpp"

namespace zorla::analytics {

void write_analytics_snapshot_json(std::string& out, const AnalyticsSnapshot& snapshot) {
    json::write_document(out, snapshot, json::Style::compact);
}

}  // namespace zorla::analytics
