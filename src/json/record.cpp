/*
 * Builds the fixed texts that record reading puts into its errors: "struct <name>" for
 * invalid-type errors, "struct <name> with N element(s)" for sequence-length errors, and the
 * unknown-field message, which lists the declared field names in declaration order.
 */
#include "json/record.hpp"

namespace zorla::json::detail {

std::string struct_text(std::string_view name) {
    std::string text = "struct ";
    text += name;
    return text;
}

std::string element_text(std::string_view name, std::size_t count) {
    std::string text = "struct ";
    text += name;
    text += " with ";
    text += std::to_string(count);
    text += count == 1 ? " element" : " elements";
    return text;
}

// Two names join with "or" and three or more with commas, so key x against fields a, b, c gives
// "unknown field `x`, expected one of `a`, `b`, `c`".
std::string unknown_field_text(std::string_view key, const std::string_view* names, std::size_t count) {
    std::string text = "unknown field `";
    text += key;
    text += '`';
    if (count == 0) {
        text += ", there are no fields";
        return text;
    }
    text += ", expected ";
    if (count == 1) {
        text += '`';
        text += names[0];
        text += '`';
    } else if (count == 2) {
        text += '`';
        text += names[0];
        text += "` or `";
        text += names[1];
        text += '`';
    } else {
        text += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += ", ";
            text += '`';
            text += names[i];
            text += '`';
        }
    }
    return text;
}

}  // namespace zorla::json::detail
