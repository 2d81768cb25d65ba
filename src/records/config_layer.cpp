/*
 * Reads and writes one configuration layer through the generic JSON record code. Key names and
 * optionality come from the header's field table.
 */
#include "records/config_layer.hpp"

namespace zorla::records {

Result<PartialZorlaConfig> deserialize_partial_config(std::string_view document) {
    return json::read_document<PartialZorlaConfig>(document);
}

void serialize_partial_config(const PartialZorlaConfig& config, std::string& out, json::Style style) {
    json::write_document(out, config, style);
}

}  // namespace zorla::records
