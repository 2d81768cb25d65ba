/*
 * Reads and writes run records through the generic JSON record layer, and gives the harness that a
 * record without `harness` reads as.
 */
#include "records/run_record.hpp"

namespace zorla::records {

std::string default_run_harness() {
    return "varnholt";
}

Result<RunRecord> deserialize_run_record(std::string_view document) {
    return json::read_document<RunRecord>(document);
}

void serialize_run_record(const RunRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

}  // namespace zorla::records
