/*
 * Thin readers and writers for the daemon and web-server records. Each passes the whole document,
 * or the record and the chosen style, to the generic JSON layer, which follows the field tables in
 * the header.
 */
#include "records/service_records.hpp"

namespace zorla::records {

Result<DaemonRecord> deserialize_daemon_record(std::string_view document) {
    return json::read_document<DaemonRecord>(document);
}

void serialize_daemon_record(const DaemonRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

Result<WebServerRecord> deserialize_web_server_record(std::string_view document) {
    return json::read_document<WebServerRecord>(document);
}

void serialize_web_server_record(const WebServerRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

}  // namespace zorla::records
