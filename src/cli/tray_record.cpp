/*
 * Parses `tray.json` text into a TrayRecord using the shared client-document reader.
 */
#include "cli/tray_record.hpp"

#include "cli/client_json.hpp"

namespace zorla::cli {

// Member names and required fields come from `RecordInfo<TrayRecord>`.
Result<TrayRecord> parse_tray_record_json(std::string_view text) { return read_client_document<TrayRecord>(text); }

}  // namespace zorla::cli
