/*
 * Thin wrappers that hand the two record types to the generic JSON reader and writer. These take
 * key names and required fields from the RecordInfo specializations in the header.
 */
#include "records/analytics_record.hpp"

namespace zorla::records {

Result<AnalyticsRecord> parse_analytics_record(std::string_view document) {
    return json::read_document<AnalyticsRecord>(document);
}

Result<InstallRecord> parse_install_record(std::string_view document) {
    return json::read_document<InstallRecord>(document);
}

void serialize_analytics_record(const AnalyticsRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

}  // namespace zorla::records
