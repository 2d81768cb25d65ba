#pragma once

#include <string>
#include <string_view>

#include "json/record.hpp"

namespace zorla::testing {

/// Reads `document` as one whole document of T and writes it back in the
/// given form; on a reading error gives "error: " and the error's full text
/// (message and position). The shape of a golden test: input → this text.
template <class T>
std::string round_trip(std::string_view document, json::Style style = json::Style::compact) {
    auto value = json::read_document<T>(document);
    if (!value.ok()) return "error: " + value.error().to_string();
    std::string out;
    json::write_document(out, *value, style);
    return out;
}

}  // namespace zorla::testing
