#pragma once

// Every record the command-line tool and the desktop shell read with the
// client rules, under the kebab-case form of its type name
// (`records::StatusResponse` → "status-response"), plus "generic" for the generic
// value; shared by `client-record-probe` and the tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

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

/// The body of a GET `path` answer (2xx) of the local service on
/// 127.0.0.1:`port`, sent with the ownership `context` when given.
Result<std::string> get_local_answer(std::uint16_t port, std::string_view path,
                                     std::optional<std::string_view> context);

/// GET `path` of a real local service, read with the client's `read` and
/// written again with the service's own `write`: expects the same bytes, so
/// that the service's writer and the client's reader cannot drift. Gives the
/// record read (a default one after a failed expectation).
template <class T, class Read, class Write>
T read_back_answer(std::uint16_t port, std::string_view path, std::optional<std::string_view> context, Read read,
                   Write write) {
    auto body = get_local_answer(port, path, context);
    EXPECT_TRUE(body.ok()) << body.error().to_string();
    if (!body.ok()) return {};
    Result<T> record = read(*body);
    EXPECT_TRUE(record.ok()) << record.error().to_string() << "\n" << *body;
    if (!record.ok()) return {};
    EXPECT_EQ(write(*record), *body);
    return std::move(*record);
}

}  // namespace zorla::testing
