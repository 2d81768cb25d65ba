#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace zorla::json {

/// The generic JSON value: objects keep their members ordered by the bytes
/// of the key, and a later duplicate key replaces the earlier value.
using Value = nlohmann::json;

/// The fixed texts of syntax faults.
enum class Syntax : std::uint8_t {
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_some_ident,
    expected_some_value,
    expected_double_quote,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character_while_parsing_string,
    key_must_be_a_string,
    lone_leading_surrogate_in_hex_escape,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
};

std::string_view syntax_text(Syntax code);

/// A number as the reader first sees it, before a field checks its range.
struct Number {
    enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

/// A strict, positioned JSON reader over a byte buffer.
///
/// Every read function returns true on success. On failure it returns false
/// and the reader holds the first error; callers stop at once and pass the
/// false up. Errors made by record-level checks (missing, duplicate, unknown
/// fields, wrong types) carry no position until a value-level reader gives
/// them the position where it stopped (`fix_position`).
///
/// Positions: line = 1 + line feeds before the fault; column = bytes of that
/// line up to and including the byte at which the fault was found.
class Reader {
public:
    explicit Reader(std::string_view input) : m_data(input.data()), m_size(input.size()) {}

    // ---- failure state ----------------------------------------------------
    bool failed() const { return m_failed; }
    /// The error as an Error of kind json, with its computed line and column.
    Error take_error() const;
    /// The error's message, without position.
    const std::string& error_message() const { return m_message; }

    // ---- cursor -------------------------------------------------------------
    /// Skips whitespace; returns the next byte without consuming it, or -1.
    int parse_whitespace() {
        while (m_index < m_size) {
            const unsigned char c = static_cast<unsigned char>(m_data[m_index]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++m_index;
        }
        return -1;
    }
    int peek() const { return m_index < m_size ? static_cast<unsigned char>(m_data[m_index]) : -1; }
    void eat() { ++m_index; }
    std::size_t index() const { return m_index; }

    // ---- raising errors (each returns false) --------------------------------
    bool fail(Syntax code);       ///< at the bytes consumed so far
    bool fail_peek(Syntax code);  ///< including the byte looked at
    bool fail_custom(std::string message);  ///< no position yet
    bool fail_invalid_type_number(const Number& number, std::string_view expected);
    /// Gives a positionless error the position of the bytes consumed so far.
    void fix_position();
    /// Reports a value of the wrong JSON type at the current byte, reading
    /// that value to describe it ("invalid type: <found>, expected <what>").
    bool peek_invalid_type(std::string_view expected);

    // ---- values -------------------------------------------------------------
    bool read_string(std::string& out, std::string_view expected = "a string");
    bool read_bool(bool& out);
    /// Reads an integer of type Int, naming `expected` ("u16", "usize", …)
    /// in type and range errors.
    template <class Int>
    bool read_integer(Int& out, std::string_view expected);
    /// Reads a number of any form as a double (integers are converted).
    bool read_float(double& out, std::string_view expected);
    /// The start of an optional value: when the next value is `null`,
    /// consumes it and sets `is_null`.
    bool read_null(bool& is_null);
    /// Reads any JSON value into the generic value.
    bool read_value(Value& out);
    /// Checks one value for syntax only and discards it, however deeply it
    /// nests (no recursion, no nesting limit).
    bool skip_value();

    // ---- objects and arrays ---------------------------------------------------
    /// Counts one level of nesting; fails past 127 open levels.
    bool enter_nesting() {
        if (--m_remaining_depth == 0) return fail_peek(Syntax::recursion_limit_exceeded);
        return true;
    }
    void leave_nesting() { ++m_remaining_depth; }
    /// The next key of an object after its `{` was eaten: 1 with `key` set
    /// (valid until the next string is read), 0 at the closing brace (not
    /// consumed), -1 on error.
    int next_key(bool& first, std::string_view& key);
    bool parse_object_colon();
    /// Whether another array element follows: 1 yes, 0 at `]` (not
    /// consumed), -1 on error.
    int next_element(bool& first);
    bool end_map();
    bool end_seq();
    /// After a failed object or array: steps over what the closing check
    /// would have, so a positionless error gets the same position.
    void settle_failed_map();
    void settle_failed_seq();
    /// The whole-document rule: only whitespace may follow.
    bool end_document();

    /// Reads a string after its opening quote was eaten.
    bool parse_str(std::string_view& out);
    bool parse_integer(bool positive, Number& out);

private:
    /// Reads a number of any form after the whitespace before it; any other
    /// value is a type error naming `expected`.
    bool read_number(Number& out, std::string_view expected);
    bool parse_ident(const char* rest);
    bool parse_escape();
    bool parse_unicode_escape();
    bool decode_hex_escape(std::uint16_t& out);
    bool parse_decimal_and_exponent(bool positive, std::size_t start, Number& out);
    bool finish_float(bool positive, std::size_t start, Number& out);
    bool read_value_at_depth(Value& out);
    bool ignore_str();
    bool ignore_escape();
    bool ignore_integer();
    bool ignore_decimal();
    bool ignore_exponent();
    bool invalid_integer(const Number& number, std::string_view expected, bool type_error);

    const char* m_data;
    std::size_t m_size;
    std::size_t m_index = 0;
    int m_remaining_depth = 128;
    std::string m_scratch;

    bool m_failed = false;
    std::string m_message;
    std::size_t m_error_index = k_no_position;
    static constexpr std::size_t k_no_position = static_cast<std::size_t>(-1);
};

template <class Int>
bool Reader::read_integer(Int& out, std::string_view expected) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    Number number;
    if (!read_number(number, expected)) return false;
    switch (number.kind) {
    case Number::Kind::unsigned_integer:
        if (number.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            out = static_cast<Int>(number.u);
            return true;
        }
        return invalid_integer(number, expected, false);
    case Number::Kind::negative_integer:
        if constexpr (std::is_signed_v<Int>) {
            if (number.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
                out = static_cast<Int>(number.i);
                return true;
            }
        }
        return invalid_integer(number, expected, false);
    case Number::Kind::floating:
        break;
    }
    return invalid_integer(number, expected, true);
}

/// Describes a JSON text as an error message quotes it: the text between
/// double quotes, with quotes, backslashes and control characters escaped.
std::string quote_for_message(std::string_view text);

}  // namespace zorla::json
