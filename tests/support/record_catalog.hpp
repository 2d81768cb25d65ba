#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "util/error.hpp"

namespace zorla::testing {

/// One record that the system reads, under its kebab-case name
/// (`DaemonRecord` → "daemon-record").
struct CatalogEntry {
    std::string_view name;
    /// Reads `document` as one whole document of the record and writes it
    /// back in the given form.
    Result<std::string> (*read_and_write)(std::string_view document, json::Style style);
};

std::span<const CatalogEntry> record_catalog();
const CatalogEntry* find_record(std::string_view name);

/// The entry of a catalog named `name`, or null.
template <class Entry>
const Entry* find_named(std::span<const Entry> entries, std::string_view name) {
    for (const Entry& candidate : entries) {
        if (candidate.name == name) return &candidate;
    }
    return nullptr;
}

/// Feeds `document` to every record reader; for each that reads it,
/// checks that write → read → write is a fixed point in both forms.
/// Returns an empty text when all hold, else what broke.
std::string check_round_trips(std::string_view document);

}  // namespace zorla::testing
