#pragma once

// Every record the command-line tool and the desktop shell read with the
// client rules, under the kebab-case form of its type name
// (`StatusResponse` → "status-response"), plus "generic" for the generic
// value; shared by `client-record-probe` and the tests.

#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorla::testing {

struct ClientCatalogEntry {
    std::string_view name;
    /// Reads `text` with the record's client reader and prints it as one
    /// line of compact JSON: members in declaration order, every field
    /// present (absent ones as null), maps and generic objects in key byte
    /// order, integers as read, floats in shortest round-trip form.
    Result<std::string> (*read_and_print)(std::string_view text);
};

std::span<const ClientCatalogEntry> client_record_catalog();
const ClientCatalogEntry* find_client_record(std::string_view name);

/// What the probe prints for `text` read as `record`, without the final
/// line feed: the record's printing, or "error: " and the reading error
/// ("unknown record <name>" for a name outside the catalog).
std::string client_probe_output(std::string_view record, std::string_view text);

}  // namespace zorla::testing
