#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorla::json {

using Value = nlohmann::json;

/// The two output forms: compact has no whitespace at all; pretty puts each
/// member and element on its own line, indented by two spaces per level,
/// with ": " after keys and `{}` / `[]` for empty containers.
enum class Style { compact, pretty };

/// Which fields a record writer puts out: those the record declares for its
/// output (an absent field marked to be left out is left out), or every
/// field, absent ones as null.
enum class Fields : std::uint8_t { as_declared, every };

/// Appends JSON to a growing buffer. Callers produce a well-formed sequence
/// of calls: a key before every object member, values in between. Writing
/// never fails.
class Writer {
public:
    Writer(std::string& out, Style style, Fields fields = Fields::as_declared)
        : m_out(out), m_style(style), m_fields(fields) {}

    Fields fields() const { return m_fields; }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    /// Starts an object member: separator, indentation, the quoted key and
    /// the colon. The member's value follows.
    void key(std::string_view name);
    /// Starts an array element: separator and indentation.
    void element();

    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    /// Shortest round-trip form; a value that is not finite is written null.
    void floating(double value);
    /// A generic value as it was read; object members in ascending key order.
    void value(const Value& value);

private:
    /// Starts an object or array with its opening bracket.
    void begin_container(char bracket);
    /// Ends the innermost object or array with its closing bracket, on a
    /// line of its own when pretty and not empty.
    void end_container(char bracket);
    void separator();
    void newline_indent();

    std::string& m_out;
    Style m_style;
    Fields m_fields;
    int m_indent = 0;
    bool m_first = true;
    bool m_has_value = false;
};

/// Appends `text` as a JSON string with the escapes of our writer.
void append_escaped(std::string& out, std::string_view text);

/// The compact or pretty text of a generic value.
std::string to_text(const Value& value, Style style = Style::compact);

}  // namespace zorla::json
