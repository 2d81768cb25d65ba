/*
 * Parses JSON into a flat vector of nodes in document order, where each container's `end` is the
 * index one past its last descendant and object keys are string nodes placed just before their
 * values. An unescaped string keeps an offset into the parsed text; an escaped one is decoded into
 * `m_decoded`, and its offset points there. `parse` tries the fast common-form parser first. When
 * that gives up, it reads the text with the strict `Reader`, writes that value back out through
 * the writer into `m_normalised`, and parses that text again with floats allowed. A `View` is a
 * document pointer plus a node index, and a null pointer means the value is missing.
 */
#include "json/document.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "util/utf8.hpp"
#include "json/writer.hpp"

namespace zorla::json {

namespace {

/// Open arrays and objects the strict reader allows at once.
constexpr int k_max_depth = 127;

/// Bytes that end the plain part of a string: the quote, the backslash and
/// the control characters (which the strict reader refuses).
constexpr auto k_string_stop = [] {
    // Marks bytes 0x00 to 0x1F plus the quote and the backslash; every other byte, including bytes
    // from 0x80 up, belongs to a string's plain run.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex character so that `hex4` can refuse it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The common-form parser: the whole JSON grammar, except that it gives up
// (returns false) wherever the strict reader would fail or where its value
// takes more than a direct reading: numbers with a fraction, an exponent or
// out of the 64-bit integer range, lone surrogate escapes, control
// characters and nesting deeper than the reader allows. `normalised` texts
// come from our writer and may hold floats in its shortest form.
class Document::Parser {
public:
    // `m_begin` is kept so that the offsets of strings and numbers can be measured from the start
    // of the text.
    Parser(Document& document, std::string_view text, bool normalised)
        : m_doc(document), m_p(text.data()), m_end(text.data() + text.size()), m_begin(text.data()),
          m_normalised(normalised) {}

    // Only white space may follow the top value; anything else makes the common form give up.
    bool run() {
        if (!value(0)) return false;
        skip_space();
        return m_p == m_end;
    }

private:
    void skip_space() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
    }

    // A new node starts as a leaf whose `end` covers only itself; `container` widens it once its
    // children are pushed. Indices fit in 32 bits because `parse_common` refuses texts of 2^32 - 1
    // bytes or more.
    std::uint32_t push(View::Kind kind) {
        const auto index = static_cast<std::uint32_t>(m_doc.m_nodes.size());
        Node& node = m_doc.m_nodes.emplace_back();
        node.kind = kind;
        node.end = index + 1;
        return index;
    }

    bool literal(std::string_view word) {
        // The remaining length is checked before the comparison, so a truncated word such as "tru"
        // at the end fails without reading past the end.
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) {
            return false;
        }
        m_p += word.size();
        return true;
    }

    // The top value has depth 0 and each container adds 1, so the 128th nested container fails the
    // check in `container`.
    bool value(int depth) {
        skip_space();
        if (m_p == m_end) return false;
        switch (*m_p) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        // The quote is consumed first and the node is pushed before its text is scanned, so the
        // node keeps its place in document order.
        case '"': ++m_p; return string(push(View::Kind::string));
        case 't':
            if (!literal("true")) return false;
            m_doc.m_nodes[push(View::Kind::boolean)].number.b = true;
            return true;
        case 'f':
            if (!literal("false")) return false;
            m_doc.m_nodes[push(View::Kind::boolean)].number.b = false;
            return true;
        case 'n':
            if (!literal("null")) return false;
            push(View::Kind::null);
            return true;
        // Any other leading byte, valid or not, goes to `number`, which fails when it is not '-'
        // or a digit.
        default: return number();
        }
    }

    bool object(int depth) { return container(depth, View::Kind::object, '}'); }
    bool array(int depth) { return container(depth, View::Kind::array, ']'); }

    /// An object's members (key, colon, value) or an array's elements, up
    /// to `close`; the node's `end` then spans them.
    bool container(int depth, View::Kind kind, char close) {
        // The depth is checked before the opening bracket is consumed or a node is pushed.
        if (depth > k_max_depth) return false;
        ++m_p;
        const std::uint32_t index = push(kind);
        skip_space();
        // An empty container such as "{}" or "[ ]" closes at once and keeps `end` = index + 1.
        if (m_p < m_end && *m_p == close) {
            ++m_p;
        } else {
            for (;;) {
                // Each member pushes its key as a string node just before its value, so an
                // object's children alternate key, value.
                if (kind == View::Kind::object) {
                    skip_space();
                    if (m_p == m_end || *m_p != '"') return false;
                    ++m_p;
                    if (!string(push(View::Kind::string))) return false;
                    skip_space();
                    if (m_p == m_end || *m_p != ':') return false;
                    ++m_p;
                }
                if (!value(depth)) return false;
                skip_space();
                if (m_p == m_end) return false;
                const char next = *m_p++;
                // A trailing comma such as "[1,]" fails because the next `value` meets ']' and
                // hands it to `number`.
                if (next == close) break;
                if (next != ',') return false;
            }
        }
        // For example, in "[1,[2]]" the nodes are the array, 1, the inner array and 2; the inner
        // array's `end` and the outer array's `end` are both 4.
        m_doc.m_nodes[index].end = static_cast<std::uint32_t>(m_doc.m_nodes.size());
        return true;
    }

    /// After the opening quote.
    bool string(std::uint32_t index) {
        // The fast path: a string with no escapes references the source text directly and copies
        // nothing.
        const char* start = m_p;
        while (m_p < m_end && !k_string_stop[static_cast<unsigned char>(*m_p)]) ++m_p;
        if (m_p == m_end) return false;
        if (*m_p == '"') {
            Node& node = m_doc.m_nodes[index];
            node.offset = static_cast<std::uint32_t>(start - m_begin);
            node.size = static_cast<std::uint32_t>(m_p - start);
            ++m_p;
            return true;
        }
        // Reaching this point on anything other than a backslash means a raw control character,
        // which the strict reader refuses too.
        if (*m_p != '\\') return false;
        std::string& decoded = m_doc.m_decoded;
        // The decoded copy starts with the plain prefix already scanned, then the escapes and the
        // runs between them are appended.
        const std::size_t offset = decoded.size();
        decoded.append(start, static_cast<std::size_t>(m_p - start));
        for (;;) {
            const char c = *m_p;
            if (c == '"') {
                ++m_p;
                break;
            }
            if (c != '\\') {
                // This branch copies a plain run between escapes; a control character met here
                // fails.
                if (k_string_stop[static_cast<unsigned char>(c)]) return false;
                const char* run = m_p;
                while (m_p < m_end && !k_string_stop[static_cast<unsigned char>(*m_p)]) ++m_p;
                if (m_p == m_end) return false;
                decoded.append(run, static_cast<std::size_t>(m_p - run));
                continue;
            }
            // A backslash needs at least one character after it.
            if (m_end - m_p < 2) return false;
            const char e = m_p[1];
            m_p += 2;
            switch (e) {
            case '"': decoded += '"'; break;
            case '\\': decoded += '\\'; break;
            case '/': decoded += '/'; break;
            case 'b': decoded += '\b'; break;
            case 'f': decoded += '\f'; break;
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            case 't': decoded += '\t'; break;
            case 'u': {
                std::uint32_t unit = 0;
                if (!hex4(unit)) return false;
                // A lone low surrogate is given up on and left to the strict reader.
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
                    m_p += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                util::append_utf8(decoded, static_cast<char32_t>(unit));
                break;
            }
            default: return false;
            }
            // Text that ends right after an escape leaves the string unterminated.
            if (m_p == m_end) return false;
        }
        Node& node = m_doc.m_nodes[index];
        // The flag tells the node's text to be read from `m_decoded` at `offset` instead of from
        // the source.
        node.decoded = true;
        node.offset = static_cast<std::uint32_t>(offset);
        node.size = static_cast<std::uint32_t>(decoded.size() - offset);
        return true;
    }

    bool hex4(std::uint32_t& out) {
        if (m_end - m_p < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hex_value(m_p[k]);
            if (digit < 0) return false;
            out = out * 16 + static_cast<std::uint32_t>(digit);
        }
        m_p += 4;
        return true;
    }

    bool number() {
        const char* start = m_p;
        const bool negative = *m_p == '-';
        if (negative) ++m_p;
        // A '-' must be followed by a digit.
        if (m_p == m_end || !is_digit(*m_p)) return false;
        const char* digits = m_p;
        if (*m_p == '0') {
            ++m_p;
        } else {
            while (m_p < m_end && is_digit(*m_p)) ++m_p;
        }
        // A digit after a leading zero, as in "01", is refused.
        if (m_p < m_end && is_digit(*m_p)) return false;
        const bool fraction_or_exponent = m_p < m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E');
        if (fraction_or_exponent) {
            // Outside the normalised text, any fraction or exponent is left to the strict reader.
            if (!m_normalised) return false;
            if (*m_p == '.') {
                ++m_p;
                if (m_p == m_end || !is_digit(*m_p)) return false;
                while (m_p < m_end && is_digit(*m_p)) ++m_p;
            }
            if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
                ++m_p;
                if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
                if (m_p == m_end || !is_digit(*m_p)) return false;
                while (m_p < m_end && is_digit(*m_p)) ++m_p;
            }
            double value = 0.0;
            const auto parsed = std::from_chars(start, m_p, value);
            // `from_chars` must use exactly the span scanned above.
            if (parsed.ec != std::errc() || parsed.ptr != m_p) return false;
            set_number(push(View::Kind::floating), start).f = value;
            return true;
        }
        std::uint64_t magnitude = 0;
        // Only the digits without the sign are parsed, so a magnitude above 2^64 - 1, such as
        // 18446744073709551616, overflows and the common form gives up.
        const auto parsed = std::from_chars(digits, m_p, magnitude);
        if (parsed.ec != std::errc()) return false;
        if (!negative) {
            set_number(push(View::Kind::unsigned_integer), start).u = magnitude;
            return true;
        }
        // -0 reads as a float and values below the 64-bit range too.
        if (magnitude == 0 || magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            if (!m_normalised && magnitude != 0) return false;
            set_number(push(View::Kind::floating), start).f = -static_cast<double>(magnitude);
            return true;
        }
        // Two's-complement negation: for magnitude 5, `~5 + 1` is 2^64 - 5, which converts to -5,
        // and magnitude 2^63 gives the smallest `int64_t`.
        set_number(push(View::Kind::negative_integer), start).i = static_cast<std::int64_t>(~magnitude + 1);
        return true;
    }

    // A number node also records its span of source text, which `number_text` returns.
    decltype(Node::number)& set_number(std::uint32_t index, const char* start) {
        Node& node = m_doc.m_nodes[index];
        node.offset = static_cast<std::uint32_t>(start - m_begin);
        node.size = static_cast<std::uint32_t>(m_p - start);
        return node.number;
    }

    Document& m_doc;
    const char* m_p;
    const char* m_end;
    const char* m_begin;
    bool m_normalised;
};

bool Document::parse_common(std::string_view text, bool normalised) {
    // Clearing first lets one document be parsed again without leftovers.
    m_nodes.clear();
    m_decoded.clear();
    m_base = text.data();
    // Offsets and sizes are 32-bit, so a text this long always fails the common form.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    return Parser(*this, text, normalised).run();
}

bool Document::parse(std::string_view text) {
    // The common form alone settles most documents, with no strict reading.
    if (parse_common(text, false)) return true;
    // Whatever the common forms do not cover, the strict reader decides;
    // its value is then read back from our writer's form of it.
    Reader reader(text);
    Value value;
    if (reader.read_value(value) && reader.end_document()) {
        // The nodes of the second parse point into `m_normalised`, so that text has to stay in the
        // document.
        m_normalised = to_text(value);
        if (parse_common(m_normalised, true)) return true;
    }
    // On failure the document keeps no nodes.
    m_nodes.clear();
    return false;
}

// ---- views ------------------------------------------------------------------------

View::Kind View::kind() const {
    // A default-made `View` has no document and reports `missing`.
    if (m_document == nullptr) return Kind::missing;
    return m_document->m_nodes[m_index].kind;
}

bool View::is_number() const {
    const Kind k = kind();
    return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::floating;
}

// `get` scans every member and keeps the last match, so a duplicate key answers with its later
// value.
View View::get(std::string_view key) const {
    if (kind() != Kind::object) return {};
    View found;
    for_each_member([&](std::string_view name, View value) {
        if (name == key) found = value;
    });
    return found;
}

std::optional<std::string_view> View::string() const {
    if (kind() != Kind::string) return std::nullopt;
    return m_document->text_of(m_document->m_nodes[m_index]);
}

std::optional<bool> View::boolean() const {
    if (kind() != Kind::boolean) return std::nullopt;
    return m_document->m_nodes[m_index].number.b;
}

// A value of another kind gives 0 and not a failure; for example `unsigned_value` of -5 is 0, and
// so is `signed_value` of 5.
std::uint64_t View::unsigned_value() const {
    return kind() == Kind::unsigned_integer ? m_document->m_nodes[m_index].number.u : 0;
}

std::int64_t View::signed_value() const {
    return kind() == Kind::negative_integer ? m_document->m_nodes[m_index].number.i : 0;
}

double View::float_value() const { return kind() == Kind::floating ? m_document->m_nodes[m_index].number.f : 0.0; }

// Gives the number's text as it appears in the parsed text, which is the writer's form after a
// fallback.
std::string_view View::number_text() const {
    if (!is_number()) return {};
    return m_document->text_of(m_document->m_nodes[m_index]);
}

Value View::to_value() const {
    switch (kind()) {
    case Kind::missing:
    // A missing view converts to null, just as a JSON null does.
    case Kind::null: return nullptr;
    case Kind::boolean: return *boolean();
    case Kind::unsigned_integer: return static_cast<Value::number_unsigned_t>(unsigned_value());
    case Kind::negative_integer: return static_cast<Value::number_integer_t>(signed_value());
    case Kind::floating: return float_value();
    case Kind::string: return std::string(*string());
    case Kind::array: {
        Value out = Value::array();
        // Arrays and objects convert by recursing into each child view.
        for_each_element([&](View element) { out.push_back(element.to_value()); });
        return out;
    }
    case Kind::object: {
        Value out = Value::object();
        for_each_member([&](std::string_view key, View member) { out[std::string(key)] = member.to_value(); });
        return out;
    }
    }
    return nullptr;
}

}  // namespace zorla::json
