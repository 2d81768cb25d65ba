/*
 * Builds JSON text by appending to a caller-owned string. Callers drive a Writer through
 * begin/end, key, element and scalar calls, and value() walks a parsed nlohmann::json tree through
 * those same calls. Three fields tie the calls together: m_indent is the pretty-print depth,
 * m_first says whether the next member or element needs a leading comma, and m_has_value says
 * whether the innermost container has received anything, which decides whether its closing bracket
 * goes on a new line. Strings and keys pass through append_escaped and its 256-entry lookup table.
 */
#include "json/writer.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/number_format.hpp"

namespace zorla::json {

namespace {

// 0: written as is; 'u': \u00XX; other: the letter after the backslash.
constexpr auto k_escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    while (p < end) {
        const char escape = k_escapes[static_cast<unsigned char>(*p)];
        if (escape == 0) {
            ++p;
            continue;
        }
        // Flushes the run of plain bytes since the last escape in one append. For a"b the run a is
        // copied, then \", and the final run b is copied after the loop.
        out.append(run, static_cast<std::size_t>(p - run));
        if (escape == 'u') {
            static const char digits[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(*p);
            const char sequence[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
            out.append(sequence, 6);
        } else {
            const char sequence[2] = {'\\', escape};
            out.append(sequence, 2);
        }
        ++p;
        run = p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

void Writer::newline_indent() {
    m_out += '\n';
    m_out.append(static_cast<std::size_t>(m_indent) * 2, ' ');
}

void Writer::separator() {
    if (m_style == Style::compact) {
        if (!m_first) m_out += ',';
    } else {
        if (!m_first) m_out += ',';
        newline_indent();
    }
    m_first = false;
}

void Writer::begin_container(char bracket) {
    ++m_indent;
    m_has_value = false;
    m_first = true;
    m_out += bracket;
}

void Writer::end_container(char bracket) {
    --m_indent;
    // The indent is already reduced, so the closing bracket lines up with the line that opened it,
    // and an empty container stays {} or [].
    if (m_style == Style::pretty && m_has_value) newline_indent();
    m_out += bracket;
    // The finished container counts as a value of its parent, so the parent also closes on its own
    // line.
    m_has_value = true;
    m_first = false;
}

void Writer::begin_object() { begin_container('{'); }

void Writer::end_object() { end_container('}'); }

void Writer::begin_array() { begin_container('['); }

void Writer::end_array() { end_container(']'); }

void Writer::key(std::string_view name) {
    separator();
    append_escaped(m_out, name);
    if (m_style == Style::compact) {
        m_out += ':';
    } else {
        m_out.append(": ", 2);
    }
}

void Writer::element() { separator(); }

void Writer::string(std::string_view text) {
    append_escaped(m_out, text);
    m_has_value = true;
}

void Writer::boolean(bool value) {
    if (value) {
        m_out.append("true", 4);
    } else {
        m_out.append("false", 5);
    }
    m_has_value = true;
}

void Writer::null() {
    m_out.append("null", 4);
    m_has_value = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
    append_unsigned(m_out, value);
    m_has_value = true;
}

void Writer::signed_integer(std::int64_t value) {
    append_signed(m_out, value);
    m_has_value = true;
}

void Writer::floating(double value) {
    if (std::isfinite(value)) {
        append_double(m_out, value);
    } else {
        m_out.append("null", 4);
    }
    m_has_value = true;
}

void Writer::value(const Value& value) {
    switch (value.type()) {
    case Value::value_t::object:
        begin_object();
        for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
            key(name);
            // this-> is needed because the parameter named value hides the member function.
            this->value(member);
        }
        end_object();
        return;
    case Value::value_t::array:
        begin_array();
        for (const auto& item : value.get_ref<const Value::array_t&>()) {
            element();
            this->value(item);
        }
        end_array();
        return;
    case Value::value_t::string:
        string(value.get_ref<const Value::string_t&>());
        return;
    case Value::value_t::boolean:
        boolean(value.get<bool>());
        return;
    case Value::value_t::number_unsigned:
        unsigned_integer(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_integer:
        signed_integer(value.get<std::int64_t>());
        return;
    case Value::value_t::number_float:
        floating(value.get<double>());
        return;
    // Null, binary and discarded values all fall through to the null() call after the switch.
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
        break;
    }
    null();
}

std::string to_text(const Value& value, Style style) {
    std::string out;
    Writer writer(out, style);
    writer.value(value);
    return out;
}

}  // namespace zorla::json
