/*
 * Reads JSON text by recursive descent, either into a Value or by checking and skipping it, and
 * builds the messages and positions for syntax and type errors. Parsing works on m_data and
 * m_index. String scanning shares m_scratch, which holds decoded escapes. The first failure is
 * recorded once: its message plus an error index that is either set at once or left unset and
 * filled in later by fix_position. take_error turns that index into a line and column. Containers
 * use enter_nesting and leave_nesting around recursion, while skip_value keeps its own stack
 * instead.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/number_format.hpp"
#include "util/utf8.hpp"

namespace zorla::json {

// Maps each syntax code to its fixed message text.
std::string_view syntax_text(Syntax code) {
    switch (code) {
    case Syntax::eof_while_parsing_list: return "EOF while parsing a list";
    case Syntax::eof_while_parsing_object: return "EOF while parsing an object";
    case Syntax::eof_while_parsing_string: return "EOF while parsing a string";
    case Syntax::eof_while_parsing_value: return "EOF while parsing a value";
    case Syntax::expected_colon: return "expected `:`";
    case Syntax::expected_list_comma_or_end: return "expected `,` or `]`";
    case Syntax::expected_object_comma_or_end: return "expected `,` or `}`";
    case Syntax::expected_some_ident: return "expected ident";
    case Syntax::expected_some_value: return "expected value";
    case Syntax::expected_double_quote: return "expected `\"`";
    case Syntax::invalid_escape: return "invalid escape";
    case Syntax::invalid_number: return "invalid number";
    case Syntax::number_out_of_range: return "number out of range";
    case Syntax::invalid_unicode_code_point: return "invalid unicode code point";
    case Syntax::control_character_while_parsing_string:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::key_must_be_a_string: return "key must be a string";
    case Syntax::lone_leading_surrogate_in_hex_escape: return "lone leading surrogate in hex escape";
    case Syntax::trailing_comma: return "trailing comma";
    case Syntax::trailing_characters: return "trailing characters";
    case Syntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Syntax::recursion_limit_exceeded: return "recursion limit exceeded";
    }
    // Reached only for a code value outside the enumerators.
    return "invalid JSON";
}

namespace {

// Takes int so that the negative end-of-input result of peek() simply counts as a non-digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, which lets the caller keep reading all four
// characters before failing.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


// k_ones has 1 in every byte, so multiplying it by a byte value repeats that byte eight times;
// k_highs is the top bit of every byte.
constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
constexpr std::uint64_t k_highs = 0x8080808080808080ULL;

/// Whether any of the eight bytes is a quote, a backslash or below 0x20.
/// May report a false positive; never misses one.
bool word_needs_attention(std::uint64_t x) {
    // XOR zeroes each byte equal to the target. (v - ones) & ~v sets the high bit of a zero byte.
    // x - 0x20 per byte borrows for bytes below 0x20, and & ~x drops bytes that already had their
    // high bit. Borrows running across bytes cause only false positives.
    const std::uint64_t quote = x ^ (k_ones * '"');
    const std::uint64_t backslash = x ^ (k_ones * '\\');
    const std::uint64_t hits = ((quote - k_ones) & ~quote) | ((backslash - k_ones) & ~backslash) |
                               ((x - k_ones * 0x20) & ~x);
    return (hits & k_highs) != 0;
}

// Gives the serde-style description used in messages, e.g. "integer `5`" or "floating point
// `1.0`".
std::string describe_number(const Number& number) {
    std::string text;
    switch (number.kind) {
    case Number::Kind::unsigned_integer:
        text = "integer `";
        append_unsigned(text, number.u);
        break;
    case Number::Kind::negative_integer:
        text = "integer `";
        append_signed(text, number.i);
        break;
    case Number::Kind::floating:
        text = "floating point `";
        append_double(text, number.f);
        break;
    }
    text += '`';
    return text;
}

}  // namespace

std::string quote_for_message(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\0': out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u{";
            if (c >= 0x10) out += digits[c >> 4];
            out += digits[c & 0xF];
            out += '}';
            continue;
        }
        // C1 controls (U+0080 to U+009F) are escaped as well.
        if (c == 0xC2 && i + 1 < text.size()) {
            const unsigned char next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u{";
                out += digits[next >> 4];
                out += digits[next & 0xF];
                out += '}';
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    out += '"';
    return out;
}

// ---- errors -----------------------------------------------------------------

Error Reader::take_error() const {
    // An error whose position was never fixed points at the current index; the result is clamped
    // to the text size.
    std::size_t at = m_error_index == k_no_position ? m_index : m_error_index;
    if (at > m_size) at = m_size;
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* p = m_data;
    const char* end = m_data + at;
    // Counts newlines before the error index with memchr, remembering where the last line starts;
    // the line number starts at 1.
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        p = static_cast<const char*>(hit) + 1;
        ++line;
        line_start = static_cast<std::size_t>(p - m_data);
    }
    return Error::json(m_message, line, at - line_start);
}

// Only the first failure is kept; later calls return false without overwriting it. The position is
// the current index, which callers have already moved past the bad character.
bool Reader::fail(Syntax code) {
    if (!m_failed) {
        m_failed = true;
        m_message = std::string(syntax_text(code));
        m_error_index = m_index;
    }
    return false;
}

// Points one past the character that was peeked but not consumed, capped at the text size.
bool Reader::fail_peek(Syntax code) {
    if (!m_failed) {
        m_failed = true;
        m_message = std::string(syntax_text(code));
        m_error_index = m_index + 1 < m_size ? m_index + 1 : m_size;
    }
    return false;
}

// Leaves the position unset so that fix_position can place it wherever the enclosing code has
// stopped reading.
bool Reader::fail_custom(std::string message) {
    if (!m_failed) {
        m_failed = true;
        m_message = std::move(message);
        m_error_index = k_no_position;
    }
    return false;
}

// Has an effect only for a failure whose position is still unset, such as one from fail_custom.
void Reader::fix_position() {
    if (m_failed && m_error_index == k_no_position) m_error_index = m_index;
}

bool Reader::fail_invalid_type_number(const Number& number, std::string_view expected) {
    std::string message = "invalid type: ";
    message += describe_number(number);
    message += ", expected ";
    message += expected;
    return fail_custom(std::move(message));
}

// type_error chooses between "invalid type" and "invalid value". The position is fixed right away
// at the current index, after the number.
bool Reader::invalid_integer(const Number& number, std::string_view expected, bool type_error) {
    std::string message = type_error ? "invalid type: " : "invalid value: ";
    message += describe_number(number);
    message += ", expected ";
    message += expected;
    fail_custom(std::move(message));
    fix_position();
    return false;
}

// Reads a scalar fully so that the message can name it, e.g. "invalid type: integer `3`, expected
// a string". Any syntax error while reading it wins, because fail keeps only the first failure.
bool Reader::peek_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
    case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
    case 't':
        eat();
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
    case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
    case '-': {
        eat();
        Number number;
        if (!parse_integer(false, number)) return false;
        found = describe_number(number);
        break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        Number number;
        if (!parse_integer(true, number)) return false;
        found = describe_number(number);
        break;
    }
    case '"': {
        eat();
        std::string_view text;
        if (!parse_str(text)) return false;
        found = "string " + quote_for_message(text);
        break;
    }
    // Containers are named without being read, so the position stays at the opening bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek(Syntax::expected_some_value);
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    fail_custom(std::move(message));
    fix_position();
    return false;
}

// ---- literals and strings -------------------------------------------------

bool Reader::parse_ident(const char* rest) {
    // Matches the rest of a literal after its first letter was consumed. A mismatch is reported
    // after the wrong character, and running out of text gives an end-of-file error.
    for (const char* p = rest; *p != '\0'; ++p) {
        if (m_index >= m_size) return fail(Syntax::eof_while_parsing_value);
        const char c = m_data[m_index++];
        if (c != *p) return fail(Syntax::expected_some_ident);
    }
    return true;
}

// Scans a string body after its opening quote. The result points into the input when there are no
// escapes; otherwise it points into m_scratch and stays valid only until the next string with
// escapes.
bool Reader::parse_str(std::string_view& out) {
    std::size_t start = m_index;
    bool copied = false;
    bool non_ascii = false;
    for (;;) {
        // Fast path: skips eight bytes at a time while none can be a quote, backslash or control.
        // A false positive only drops into the byte loop below.
        while (m_index + 8 <= m_size) {
            std::uint64_t word;
            std::memcpy(&word, m_data + m_index, 8);
            if (word_needs_attention(word)) break;
            // Records raw bytes of 0x80 and above so that UTF-8 validation runs only for strings
            // that contain them.
            non_ascii |= (word & k_highs) != 0;
            m_index += 8;
        }
        while (m_index < m_size) {
            const unsigned char c = static_cast<unsigned char>(m_data[m_index]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            non_ascii |= c >= 0x80;
            ++m_index;
        }
        // Reaching the end here means the closing quote is missing.
        if (m_index == m_size) return fail(Syntax::eof_while_parsing_string);
        const char c = m_data[m_index];
        if (c == '"') {
            std::string_view text;
            // When escapes occurred, the last unescaped run is appended to the decoded text
            // already in m_scratch.
            if (copied) {
                m_scratch.append(m_data + start, m_index - start);
                text = m_scratch;
            } else {
                text = std::string_view(m_data + start, m_index - start);
            }
            ++m_index;
            // Validation happens after the closing quote is consumed, so a failure is reported
            // just past it.
            if (non_ascii && !util::is_valid_utf8(text)) return fail(Syntax::invalid_unicode_code_point);
            out = text;
            return true;
        }
        if (c == '\\') {
            // m_scratch is cleared only at the first escape of a string, so the earlier runs and
            // decoded escapes collect in order.
            if (!copied) {
                m_scratch.clear();
                copied = true;
            }
            m_scratch.append(m_data + start, m_index - start);
            ++m_index;
            if (!parse_escape()) return false;
            // start always marks the first byte of the run not yet copied.
            start = m_index;
            continue;
        }
        // Reached only for a byte below 0x20, which is consumed before the failure so the position
        // follows it.
        ++m_index;
        return fail(Syntax::control_character_while_parsing_string);
    }
}

// Called after the backslash; decodes one escape into m_scratch.
bool Reader::parse_escape() {
    if (m_index >= m_size) return fail(Syntax::eof_while_parsing_string);
    const char c = m_data[m_index++];
    switch (c) {
    case '"': m_scratch += '"'; return true;
    case '\\': m_scratch += '\\'; return true;
    case '/': m_scratch += '/'; return true;
    case 'b': m_scratch += '\b'; return true;
    case 'f': m_scratch += '\f'; return true;
    case 'n': m_scratch += '\n'; return true;
    case 'r': m_scratch += '\r'; return true;
    case 't': m_scratch += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return fail(Syntax::invalid_escape);
    }
}

// With fewer than four characters left, the index jumps to the end and the error is end-of-file.
bool Reader::decode_hex_escape(std::uint16_t& out) {
    if (m_size - m_index < 4) {
        m_index = m_size;
        return fail(Syntax::eof_while_parsing_string);
    }
    int value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(static_cast<unsigned char>(m_data[m_index + static_cast<std::size_t>(i)]));
        if (digit < 0) valid = false;
        value = value * 16 + (digit < 0 ? 0 : digit);
    }
    m_index += 4;
    if (!valid) return fail(Syntax::invalid_escape);
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool Reader::parse_unicode_escape() {
    std::uint16_t first;
    if (!decode_hex_escape(first)) return false;
    // A trailing surrogate on its own fails with this code as it stands.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(Syntax::lone_leading_surrogate_in_hex_escape);
    if (first < 0xD800 || first > 0xDBFF) {
        util::append_utf8(m_scratch, static_cast<char32_t>(first));
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (m_index >= m_size) return fail(Syntax::eof_while_parsing_string);
    if (m_data[m_index++] != '\\') return fail(Syntax::unexpected_end_of_hex_escape);
    if (m_index >= m_size) return fail(Syntax::eof_while_parsing_string);
    if (m_data[m_index++] != 'u') return fail(Syntax::unexpected_end_of_hex_escape);
    std::uint16_t second;
    if (!decode_hex_escape(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(Syntax::lone_leading_surrogate_in_hex_escape);
    // Combines the pair: D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600, which is then
    // appended as UTF-8.
    const std::uint32_t cp = ((static_cast<std::uint32_t>(first - 0xD800) << 10) |
                              static_cast<std::uint32_t>(second - 0xDC00)) +
                             0x10000;
    util::append_utf8(m_scratch, static_cast<char32_t>(cp));
    return true;
}

// ---- numbers ----------------------------------------------------------------

bool Reader::parse_integer(bool positive, Number& out) {
    // For a negative number the '-' was already eaten, so start steps back to include it in the
    // text that finish_float converts.
    const std::size_t start = positive ? m_index : m_index - 1;
    if (m_index >= m_size) return fail(Syntax::eof_while_parsing_value);
    const char first = m_data[m_index++];
    std::uint64_t significand = 0;
    // A leading zero may not be followed by another digit; "01" fails at the '1'.
    if (first == '0') {
        if (is_digit(peek())) return fail_peek(Syntax::invalid_number);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        for (;;) {
            const int c = peek();
            if (!is_digit(c)) break;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Stops before significand * 10 + digit can exceed 2^64 - 1. 18446744073709551615
            // fits, but 18446744073709551616 is read as a float over its full text.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                // Too large for 64 bits: it is read as a floating-point number.
                while (is_digit(peek())) eat();
                return parse_decimal_and_exponent(positive, start, out);
            }
            eat();
            significand = significand * 10 + digit;
        }
    } else {
        return fail(Syntax::invalid_number);
    }
    const int next = peek();
    if (next == '.' || next == 'e' || next == 'E') return parse_decimal_and_exponent(positive, start, out);
    if (positive) {
        out.kind = Number::Kind::unsigned_integer;
        out.u = significand;
        return true;
    }
    // Two's-complement negation. Significands from 1 to 2^63 give a negative int64, with 2^63
    // giving INT64_MIN. Zero and anything above 2^63 stay non-negative and so become floats; "-0"
    // gives -0.0.
    const auto negated = static_cast<std::int64_t>(~significand + 1);
    if (negated >= 0) {
        // -0 and integers below the 64-bit range read as floating point.
        out.kind = Number::Kind::floating;
        out.f = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::negative_integer;
        out.i = negated;
    }
    return true;
}

bool Reader::parse_decimal_and_exponent(bool positive, std::size_t start, Number& out) {
    int c = peek();
    if (c == '.') {
        eat();
        bool any_digit = false;
        while (is_digit(peek())) {
            eat();
            any_digit = true;
        }
        // A point needs at least one digit after it; at the end of the text the error is
        // end-of-file instead.
        if (!any_digit) {
            if (m_index < m_size) return fail_peek(Syntax::invalid_number);
            return fail_peek(Syntax::eof_while_parsing_value);
        }
        c = peek();
    }
    if (c == 'e' || c == 'E') {
        // Marks the end of the significand part, used below to check whether any nonzero digit was
        // written.
        const std::size_t mantissa_end = m_index;
        eat();
        bool positive_exponent = true;
        const int sign = peek();
        if (sign == '+') {
            eat();
        } else if (sign == '-') {
            eat();
            positive_exponent = false;
        }
        if (m_index >= m_size) return fail(Syntax::eof_while_parsing_value);
        const char first = m_data[m_index++];
        if (!is_digit(first)) return fail(Syntax::invalid_number);
        std::int32_t exponent = first - '0';
        while (is_digit(peek())) {
            const int digit = peek() - '0';
            eat();
            // Stops before the exponent exceeds INT32_MAX. Past that, a nonzero significand with a
            // positive exponent is out of range, and any other case is a signed zero after the
            // rest of the digits are skipped.
            if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                bool zero_significand = true;
                for (std::size_t i = start; i < mantissa_end; ++i) {
                    const char d = m_data[i];
                    if (d >= '1' && d <= '9') zero_significand = false;
                }
                // An exponent beyond 32 bits: an error instead of infinity,
                // else zero.
                if (!zero_significand && positive_exponent) return fail(Syntax::number_out_of_range);
                while (is_digit(peek())) eat();
                out.kind = Number::Kind::floating;
                out.f = positive ? 0.0 : -0.0;
                return true;
            }
            exponent = exponent * 10 + digit;
        }
    }
    return finish_float(positive, start, out);
}

// Converts the whole number text from start, sign included, with from_chars.
bool Reader::finish_float(bool positive, std::size_t start, Number& out) {
    const char* first = m_data + start;
    const char* last = m_data + m_index;
    double value = 0.0;
    const auto result = std::from_chars(first, last, value);
    // from_chars reports both overflow and underflow as out of range; strtod is then used to yield
    // infinity or a value near zero.
    if (result.ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow; the first is an error, the second zero.
        const std::string text(first, last);
        value = std::strtod(text.c_str(), nullptr);
    } else if (result.ec != std::errc()) {
        return fail(Syntax::invalid_number);
    }
    if (std::isinf(value)) return fail(Syntax::number_out_of_range);
    // A zero result takes its sign from the text: "-0.0" and "-1e-400" both become -0.0.
    if (value == 0.0) value = positive ? 0.0 : -0.0;
    out.kind = Number::Kind::floating;
    out.f = value;
    return true;
}

// ---- values -----------------------------------------------------------------

bool Reader::read_string(std::string& out, std::string_view expected) {
    // Reads a string value; any other value becomes a type error that names it.
    const int c = parse_whitespace();
    if (c < 0) return fail_peek(Syntax::eof_while_parsing_value);
    if (c != '"') return peek_invalid_type(expected);
    eat();
    std::string_view text;
    if (!parse_str(text)) return false;
    // Copies the text, since it may point into m_scratch or the input.
    out.assign(text.data(), text.size());
    return true;
}

// Accepts only true or false; anything else is named in a type error with "a boolean" as the
// expected text.
bool Reader::read_bool(bool& out) {
    const int c = parse_whitespace();
    if (c < 0) return fail_peek(Syntax::eof_while_parsing_value);
    if (c == 't') {
        eat();
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        eat();
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    return peek_invalid_type("a boolean");
}

// Dispatches on '-' or a digit to parse_integer, so a number arrives as an unsigned integer, a
// negative integer or a float.
bool Reader::read_number(Number& out, std::string_view expected) {
    const int c = parse_whitespace();
    if (c < 0) return fail_peek(Syntax::eof_while_parsing_value);
    if (c == '-') {
        eat();
        return parse_integer(false, out);
    }
    if (is_digit(c)) return parse_integer(true, out);
    return peek_invalid_type(expected);
}

// Widens either integer kind to double; large integers may lose precision in the cast.
bool Reader::read_float(double& out, std::string_view expected) {
    Number number;
    if (!read_number(number, expected)) return false;
    switch (number.kind) {
    case Number::Kind::unsigned_integer: out = static_cast<double>(number.u); break;
    case Number::Kind::negative_integer: out = static_cast<double>(number.i); break;
    case Number::Kind::floating: out = number.f; break;
    }
    return true;
}

// Consumes only null. For any other value it succeeds with is_null false and leaves the value
// unread for the caller.
bool Reader::read_null(bool& is_null) {
    is_null = false;
    if (parse_whitespace() == 'n') {
        eat();
        if (!parse_ident("ull")) return false;
        is_null = true;
    }
    return true;
}

// Fills in the position of a custom error raised anywhere inside the value.
bool Reader::read_value(Value& out) {
    if (read_value_at_depth(out)) return true;
    fix_position();
    return false;
}

// Dispatches on the first non-space character.
bool Reader::read_value_at_depth(Value& out) {
    const int c = parse_whitespace();
    if (c < 0) return fail_peek(Syntax::eof_while_parsing_value);
    switch (c) {
    case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
    case 't':
        eat();
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    case '"': {
        eat();
        std::string_view text;
        if (!parse_str(text)) return false;
        out = std::string(text);
        return true;
    }
    case '[': {
        // enter_nesting is checked before the bracket is consumed, and leave_nesting runs on both
        // the success and the failure path, so the depth count stays balanced.
        if (!enter_nesting()) return false;
        eat();
        out = Value::array();
        bool first = true;
        bool ok = true;
        for (;;) {
            // next_element gives 1 when a value follows, 0 at ']' and -1 after recording a
            // failure.
            const int more = next_element(first);
            if (more < 0) {
                ok = false;
                break;
            }
            if (more == 0) break;
            Value element;
            if (!read_value_at_depth(element)) {
                ok = false;
                break;
            }
            out.get_ref<Value::array_t&>().push_back(std::move(element));
        }
        leave_nesting();
        if (ok) return end_seq();
        // After a failure, settle_failed_seq may consume the closer so that an unfixed position
        // lands after it.
        settle_failed_seq();
        return false;
    }
    case '{': {
        if (!enter_nesting()) return false;
        eat();
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        bool first = true;
        bool ok = true;
        std::string key;
        for (;;) {
            std::string_view key_view;
            const int more = next_key(first, key_view);
            if (more < 0) {
                ok = false;
                break;
            }
            if (more == 0) break;
            // The key is copied before the member value is read, because key_view may point into
            // m_scratch, which parsing a string value can overwrite.
            key.assign(key_view.data(), key_view.size());
            Value member;
            if (!parse_object_colon() || !read_value_at_depth(member)) {
                ok = false;
                break;
            }
            // A repeated key replaces the earlier member, so the last one wins.
            members.insert_or_assign(key, std::move(member));
        }
        leave_nesting();
        if (ok) return end_map();
        settle_failed_map();
        return false;
    }
    default:
        break;
    }
    // Numbers map to Value's unsigned, signed or float storage according to the kind that
    // parse_integer chose.
    if (c == '-' || is_digit(c)) {
        Number number;
        if (c == '-') eat();
        if (!parse_integer(c != '-', number)) return false;
        switch (number.kind) {
        case Number::Kind::unsigned_integer: out = static_cast<Value::number_unsigned_t>(number.u); break;
        case Number::Kind::negative_integer: out = static_cast<Value::number_integer_t>(number.i); break;
        case Number::Kind::floating: out = number.f; break;
        }
        return true;
    }
    return fail_peek(Syntax::expected_some_value);
}

// ---- objects and arrays ---------------------------------------------------------

int Reader::next_key(bool& first, std::string_view& key) {
    // Returns 1 with key set, 0 at '}', or -1 after recording a failure. A '}' seen before any
    // comma ends the object, whether it is empty or a member was just read.
    int c = parse_whitespace();
    if (c == '}') return 0;
    if (c == ',' && !first) {
        eat();
        c = parse_whitespace();
    } else if (c >= 0) {
        // The first key needs no comma before it; any later one without a comma is an error at
        // that character.
        if (!first) {
            fail_peek(Syntax::expected_object_comma_or_end);
            return -1;
        }
        first = false;
    } else {
        fail_peek(Syntax::eof_while_parsing_object);
        return -1;
    }
    if (c == '"') {
        eat();
        return parse_str(key) ? 1 : -1;
    }
    // Reached after a comma: a '}' there is a trailing comma, and any other non-string is reported
    // as a key that must be a string.
    if (c == '}') {
        fail_peek(Syntax::trailing_comma);
    } else if (c < 0) {
        fail_peek(Syntax::eof_while_parsing_value);
    } else {
        fail_peek(Syntax::key_must_be_a_string);
    }
    return -1;
}

// Skips white space and consumes the ':' between a key and its value.
bool Reader::parse_object_colon() {
    const int c = parse_whitespace();
    if (c == ':') {
        eat();
        return true;
    }
    if (c < 0) return fail_peek(Syntax::eof_while_parsing_object);
    return fail_peek(Syntax::expected_colon);
}

int Reader::next_element(bool& first) {
    const int c = parse_whitespace();
    if (c < 0) {
        fail_peek(Syntax::eof_while_parsing_list);
        return -1;
    }
    if (c == ']') return 0;
    // The first element is not consumed here; read_value_at_depth reports a bad one, so "[,1]"
    // gives "expected value".
    if (first) {
        first = false;
        return 1;
    }
    if (c == ',') {
        eat();
        const int next = parse_whitespace();
        // Here the comma was consumed: "[1,]" fails as a trailing comma and "[1," as end-of-file.
        if (next == ']') {
            fail_peek(Syntax::trailing_comma);
            return -1;
        }
        if (next < 0) {
            fail_peek(Syntax::eof_while_parsing_value);
            return -1;
        }
        return 1;
    }
    fail_peek(Syntax::expected_list_comma_or_end);
    return -1;
}

// Consumes the closing '}' once next_key has stopped at it.
bool Reader::end_map() {
    const int c = parse_whitespace();
    if (c == '}') {
        eat();
        return true;
    }
    if (c == ',') return fail_peek(Syntax::trailing_comma);
    if (c < 0) return fail_peek(Syntax::eof_while_parsing_object);
    return fail_peek(Syntax::trailing_characters);
}

// Consumes the closing ']'. For a comma, it looks past it to tell a trailing comma from other
// trailing text.
bool Reader::end_seq() {
    const int c = parse_whitespace();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        if (parse_whitespace() == ']') return fail_peek(Syntax::trailing_comma);
        return fail_peek(Syntax::trailing_characters);
    }
    if (c < 0) return fail_peek(Syntax::eof_while_parsing_list);
    return fail_peek(Syntax::trailing_characters);
}

// Runs only when the position is still unset. It consumes a '}' so that fix_position reports the
// error after this object.
void Reader::settle_failed_map() {
    if (m_error_index != k_no_position) return;
    if (parse_whitespace() == '}') eat();
}

// As for objects, but it also steps past a ',' and the white space after it.
void Reader::settle_failed_seq() {
    if (m_error_index != k_no_position) return;
    const int c = parse_whitespace();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        parse_whitespace();
    }
}

// Accepts only white space after the value.
bool Reader::end_document() {
    if (parse_whitespace() >= 0) return fail_peek(Syntax::trailing_characters);
    return true;
}

// ---- skipping -------------------------------------------------------------------

bool Reader::skip_value() {
    // The open containers live on an explicit stack, so any depth is fine.
    std::string stack;
    // enclosing is the innermost open container, as '[' or '{', and 0 before the first value. The
    // stack holds the outer containers, so nesting costs one byte per level.
    int enclosing = 0;
    for (;;) {
        const int peeked = parse_whitespace();
        if (peeked < 0) return fail_peek(Syntax::eof_while_parsing_value);
        int frame = 0;
        switch (peeked) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            break;
        case '-':
            eat();
            if (!ignore_integer()) return false;
            break;
        case '"':
            eat();
            if (!ignore_str()) return false;
            break;
        case '[':
        case '{':
            // Opening a container pushes the current innermost one; a container at the top level
            // pushes nothing.
            if (enclosing != 0) stack += static_cast<char>(enclosing);
            enclosing = 0;
            eat();
            frame = peeked;
            break;
        default:
            if (is_digit(peeked)) {
                if (!ignore_integer()) return false;
                break;
            }
            return fail_peek(Syntax::expected_some_value);
        }

        // Just after an opener, only a closer or the first element may follow. After a finished
        // value, a comma or a closer may follow. A scalar at the top level ends the skip at once.
        bool accept_comma;
        if (frame != 0) {
            accept_comma = false;
        } else if (enclosing != 0) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!stack.empty()) {
            accept_comma = true;
            frame = static_cast<unsigned char>(stack.back());
            stack.pop_back();
        } else {
            return true;
        }

        // Consumes separators: a comma ends this loop so the next element or member is read, and
        // each closer pops one level, ending the skip when the outermost container closes.
        for (;;) {
            const int c = parse_whitespace();
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                eat();
                if (stack.empty()) return true;
                frame = static_cast<unsigned char>(stack.back());
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (c < 0) {
                return fail_peek(frame == '[' ? Syntax::eof_while_parsing_list : Syntax::eof_while_parsing_object);
            }
            // After a value, anything other than a comma or the matching closer is an error naming
            // the container kind.
            if (accept_comma) {
                return fail_peek(frame == '[' ? Syntax::expected_list_comma_or_end
                                              : Syntax::expected_object_comma_or_end);
            }
            break;
        }

        // Each member of an object, the first one included, needs a quoted key and a colon before
        // its value.
        if (frame == '{') {
            int c = parse_whitespace();
            if (c == '"') {
                eat();
            } else if (c < 0) {
                return fail_peek(Syntax::eof_while_parsing_object);
            } else {
                return fail_peek(Syntax::key_must_be_a_string);
            }
            if (!ignore_str()) return false;
            c = parse_whitespace();
            if (c == ':') {
                eat();
            } else if (c < 0) {
                return fail_peek(Syntax::eof_while_parsing_object);
            } else {
                return fail_peek(Syntax::expected_colon);
            }
        }
        // The frame left here becomes the container of the next value read at the top of the loop.
        enclosing = frame;
    }
}

// Same scan as parse_str but without copying, decoding or UTF-8 checks; only the string's extent
// and escape syntax are checked.
bool Reader::ignore_str() {
    for (;;) {
        while (m_index + 8 <= m_size) {
            std::uint64_t word;
            std::memcpy(&word, m_data + m_index, 8);
            if (word_needs_attention(word)) break;
            m_index += 8;
        }
        while (m_index < m_size) {
            const unsigned char c = static_cast<unsigned char>(m_data[m_index]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++m_index;
        }
        if (m_index == m_size) return fail(Syntax::eof_while_parsing_string);
        const char c = m_data[m_index];
        if (c == '"') {
            ++m_index;
            return true;
        }
        if (c == '\\') {
            ++m_index;
            if (!ignore_escape()) return false;
            continue;
        }
        return fail(Syntax::control_character_while_parsing_string);
    }
}

bool Reader::ignore_escape() {
    if (m_index >= m_size) return fail(Syntax::eof_while_parsing_string);
    const char c = m_data[m_index++];
    switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
    case 'u': {
        // Whether the code point is valid does not matter for a skipped value.
        std::uint16_t unused;
        return decode_hex_escape(unused);
    }
    default:
        return fail(Syntax::invalid_escape);
    }
}

// Called after a '-' or at the first digit. It follows the same number shape as parse_integer but
// computes no value, so size and exponent range never fail here.
bool Reader::ignore_integer() {
    const int first = peek();
    if (first >= 0) eat();
    if (first == '0') {
        if (is_digit(peek())) return fail_peek(Syntax::invalid_number);
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return fail(Syntax::invalid_number);
    }
    const int c = peek();
    if (c == '.') return ignore_decimal();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
}

// Called at the '.'; a digit must follow, and an exponent may come next.
bool Reader::ignore_decimal() {
    eat();
    bool any_digit = false;
    while (is_digit(peek())) {
        eat();
        any_digit = true;
    }
    if (!any_digit) return fail_peek(Syntax::invalid_number);
    const int c = peek();
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
}

// Called at the 'e' or 'E'; an optional sign must be followed by at least one digit. The bad
// character is consumed before the failure, so the position follows it.
bool Reader::ignore_exponent() {
    eat();
    const int sign = peek();
    if (sign == '+' || sign == '-') eat();
    const int first = peek();
    if (first >= 0) eat();
    if (!is_digit(first)) return fail(Syntax::invalid_number);
    while (is_digit(peek())) eat();
    return true;
}

}  // namespace zorla::json
