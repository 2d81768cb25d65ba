/*
 * Reads a native work intent from one JSON document and writes one, both through the generic
 * record reader and writer.
 */
#include "records/native_work_intent.hpp"

namespace zorla::records {

Result<Record> deserialize_native_work_intent(std::string_view document) {
    return json::read_document<Record>(document);
}

void serialize_native_work_intent(const Record& record, std::string& out) {
    // Output is always compact, whatever style other records use.
    json::write_document(out, record, json::Style::compact);
}

}  // namespace zorla::records
