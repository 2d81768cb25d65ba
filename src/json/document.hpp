#pragma once

// A read-only JSON document for code that reads many small documents and
// looks up a few keys in each (the analytics snapshot over a large
// `telemetry.jsonl`). It accepts exactly what `Reader::read_value` followed
// by `Reader::end_document` accepts, and gives the same values, but keeps
// them in one flat array of nodes pointing into the text instead of
// building a `Value`: no allocation per value, and a parsed document can be
// reused for the next text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorla::json {

class Document;
using Value = nlohmann::json;

/// One value of a parsed document. Cheap to copy; valid while its document
/// is neither parsed again nor destroyed, and while the parsed text lives.
/// A default view, or a member that is not there, is "missing".
class View {
public:
    enum class Kind : std::uint8_t { missing, null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

    View() = default;

    Kind kind() const;
    bool missing() const { return kind() == Kind::missing; }
    bool is_object() const { return kind() == Kind::object; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_number() const;

    /// The member `key` of an object (the last one when a key repeats, as in
    /// `Value`); missing for another kind or an absent key.
    View get(std::string_view key) const;
    /// Whether an object has the member `key` (whatever its value).
    bool has(std::string_view key) const { return !get(key).missing(); }

    /// The string's text, escapes decoded; nothing for another kind.
    std::optional<std::string_view> string() const;
    /// The boolean; nothing for another kind.
    std::optional<bool> boolean() const;
    /// Numbers as `Value` holds them: an integer without sign that fits 64
    /// bits (`unsigned_integer`), a negative one that fits (`negative_integer`;
    /// "-0" reads as the unsigned 0), every other number as a double.
    std::uint64_t unsigned_value() const;
    std::int64_t signed_value() const;
    double float_value() const;
    /// The number as written in the text (for `unsigned_integer` and
    /// `negative_integer`; a float from a text the document had to
    /// normalise is written in our writer's shortest form).
    std::string_view number_text() const;

    /// The same value as a `Value` (for the few values that outlive their
    /// document); a missing view gives null.
    Value to_value() const;

    /// The elements of an array, or the members of an object, in document
    /// order. Call `for_each_element(f)` with f(View) and
    /// `for_each_member(f)` with f(std::string_view key, View value); f may
    /// return false to stop.
    template <class F>
    void for_each_element(F&& f) const;
    template <class F>
    void for_each_member(F&& f) const;

private:
    friend class Document;
    View(const Document* document, std::uint32_t index) : m_document(document), m_index(index) {}

    const Document* m_document = nullptr;
    std::uint32_t m_index = 0;
};

class Document {
public:
    /// Parses `text` as one whole JSON value followed only by JSON white
    /// space. False when the text is not one (`root()` is then missing).
    /// The document points into `text`: keep it alive while views are used.
    /// Previous views are invalidated.
    bool parse(std::string_view text);

    View root() const { return m_nodes.empty() ? View() : View(this, 0); }

private:
    friend class View;
    struct Node {
        View::Kind kind = View::Kind::null;
        /// The text lies in the decoded-strings buffer instead of the input.
        bool decoded = false;
        /// Index just past this node's subtree (containers); for a member
        /// key, the next node is its value.
        std::uint32_t end = 0;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        union {
            std::uint64_t u;
            std::int64_t i;
            double f;
            bool b;
        } number{};
    };
    class Parser;

    std::string_view text_of(const Node& node) const {
        return std::string_view((node.decoded ? m_decoded.data() : m_base) + node.offset, node.size);
    }
    /// The parse of texts in the common forms; false for anything else
    /// (invalid or unusual), which the strict reader then decides.
    bool parse_common(std::string_view text, bool normalised);

    std::vector<Node> m_nodes;
    const char* m_base = nullptr;
    /// Strings with escapes, decoded, end to end.
    std::string m_decoded;
    /// The writer's form of a text that only the strict reader could parse.
    std::string m_normalised;
};

// ---- implementation of the templates above ------------------------------------------

template <class F>
void View::for_each_element(F&& f) const {
    if (kind() != Kind::array) return;
    const auto& nodes = m_document->m_nodes;
    for (std::uint32_t i = m_index + 1; i < nodes[m_index].end; i = nodes[i].end) {
        if constexpr (std::is_same_v<decltype(f(View())), bool>) {
            if (!f(View(m_document, i))) return;
        } else {
            f(View(m_document, i));
        }
    }
}

template <class F>
void View::for_each_member(F&& f) const {
    if (kind() != Kind::object) return;
    const auto& nodes = m_document->m_nodes;
    for (std::uint32_t i = m_index + 1; i < nodes[m_index].end; i = nodes[i + 1].end) {
        const std::string_view key = m_document->text_of(nodes[i]);
        if constexpr (std::is_same_v<decltype(f(key, View())), bool>) {
            if (!f(key, View(m_document, i + 1))) return;
        } else {
            f(key, View(m_document, i + 1));
        }
    }
}

}  // namespace zorla::json
