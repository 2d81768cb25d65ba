/*
 * Maps C++ records to JSON through one constexpr tuple of Field descriptors per record, found
 * through RecordInfo. Reading runs read_document into read_field_value, which picks a Reader call
 * by the C++ type, sends vectors and maps through read_container and records through read_record;
 * read_record gives an object to visit_map and an array to visit_seq, and both write into the
 * record through the fields' member pointers. Record-level errors (missing, duplicate, unknown,
 * length) are raised without a position, and the enclosing read_record or read_container gives
 * them one once the closing bracket has been handled. Each function returns false at once on
 * failure, so nothing further is read after the first error. Writing mirrors this through
 * write_field_value and write_record over a Writer.
 */
#pragma once

// One declaration per record drives reading (object and sequence form),
// writing (compact and pretty) and the error texts that name the record.
//
//   template <> struct RecordInfo<DaemonRecord> {
//       static constexpr std::string_view name = "DaemonRecord";
//       static constexpr auto fields = std::tuple{
//           required("pid", &DaemonRecord::pid),
//           optional("drainRequestedAt", &DaemonRecord::drain_requested_at),
//       };
//   };
//
// Optional members: `unknown_keys` (skip, deny or keep into `extra`),
// `sequence_form` (false for records read only as objects).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/error.hpp"

namespace zorla::json {

/// How a field reads when its key is missing (object form) or its element
/// is past the end of the array (sequence form).
enum class Presence : std::uint8_t {
    required,   ///< missing key: error; short array: error
    optional,   ///< missing key: absent; short array: error (null allowed)
    defaulted,  ///< missing key or short array: the default
};

/// How a writer treats an absent optional field.
enum class Absent : std::uint8_t { write_null, omit };

// skip reads an unknown member's value for syntax only and drops it; deny fails at the unknown
// key; keep collects it into the ExtraFields member named by RecordInfo<R>::extra.
enum class UnknownKeys : std::uint8_t { skip, deny, keep };

/// The extra keys of a record that keeps unknown keys, ordered by key bytes.
using ExtraFields = std::map<std::string, Value>;

// Binds one JSON name to one member pointer of R; required, optional and defaulted build it, and
// the fields tuple of a RecordInfo holds one per member.
template <class R, class T>
struct Field {
    std::string_view name;
    T R::*member;
    Presence presence = Presence::required;
    Absent absent = Absent::write_null;
    /// Overrides the value kind's expectation text ("usize", "path string").
    std::string_view expecting{};
    /// The default of a defaulted field whose default is not T{}.
    T (*make_default)() = nullptr;

    // Returns a changed copy instead of mutating, so a chain such as required("n",
    // &R::n).expects("usize") stays usable in a constexpr fields tuple.
    constexpr Field expects(std::string_view text) const {
        Field copy = *this;
        copy.expecting = text;
        return copy;
    }
    // Only has an effect on std::optional members in write_record, and only while the writer's
    // fields mode is Fields::as_declared.
    constexpr Field omit_when_absent() const {
        Field copy = *this;
        copy.absent = Absent::omit;
        return copy;
    }
};

// A missing key fails with "missing field `name`"; in sequence form a short array fails with an
// invalid-length error.
template <class R, class T>
constexpr Field<R, T> required(std::string_view name, T R::*member) {
    return {name, member, Presence::required};
}

// Accepts only std::optional members; a missing key resets the member to an empty optional, but in
// sequence form the element must still be present, even if null.
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view name, std::optional<T> R::*member) {
    return {name, member, Presence::optional};
}

// With no make_default an absent field becomes T{}; otherwise make_default is called afresh each
// time the field is absent.
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view name, T R::*member, T (*make_default)() = nullptr) {
    return {name, member, Presence::defaulted, Absent::write_null, {}, make_default};
}

template <class R>
struct RecordInfo;

// The gate for read_record and write_record: any R whose RecordInfo specialization has both
// `fields` and `name`.
template <class R>
concept DeclaredRecord = requires { RecordInfo<R>::fields; RecordInfo<R>::name; };

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class V, class C, class A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};

// Records that declare no unknown_keys skip unknown members.
template <class R>
constexpr UnknownKeys unknown_keys() {
    if constexpr (requires { RecordInfo<R>::unknown_keys; }) {
        return RecordInfo<R>::unknown_keys;
    } else {
        return UnknownKeys::skip;
    }
}

// Without a declaration, records also read from arrays; declaring false makes a '[' a type error
// in read_record.
template <class R>
constexpr bool has_sequence_form() {
    if constexpr (requires { RecordInfo<R>::sequence_form; }) {
        return RecordInfo<R>::sequence_form;
    } else {
        return true;
    }
}

template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<R>::fields)>>;
}

// The type name put into range and type errors; any integral type not matched above is named
// "i64".
template <class Int>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else return "i64";
}

/// Calls f(field) for the field at a run-time index.
template <class Fields, class F, std::size_t... I>
bool with_field_at(const Fields& fields, std::size_t index, F&& f, std::index_sequence<I...>) {
    bool result = false;
    (void)((I == index ? (result = f(std::get<I>(fields)), true) : false) || ...);
    return result;
}


/// Reads the array (`open` is '[') or object ('{') at the reader's
/// position; any other value fails with the invalid-type error naming
/// `expected`. `items()` reads the elements or members up to the closing
/// bracket, which it leaves unread, and gives false on an error; the
/// container takes one level of nesting.
template <class Items>
bool read_container(Reader& reader, char open, std::string_view expected, Items&& items) {
    const int c = reader.parse_whitespace();
    if (c < 0) return reader.fail_peek(Syntax::eof_while_parsing_value);
    if (c != open) return reader.peek_invalid_type(expected);
    // Entered before eating the bracket so a recursion-limit error includes the bracket's byte in
    // its position.
    if (!reader.enter_nesting()) return false;
    reader.eat();
    bool ok = items();
    // Runs whether items() succeeded or not, so the depth count stays balanced.
    reader.leave_nesting();
    // On failure the settle calls step over what end_seq or end_map would have, so a positionless
    // error from items() is placed as if the closing check had run.
    if (open == '[') {
        if (ok) ok = reader.end_seq();
        else reader.settle_failed_seq();
    } else {
        if (ok) ok = reader.end_map();
        else reader.settle_failed_map();
    }
    // Only an error still without a position takes this one, for example a missing field raised
    // inside a nested record.
    if (!ok) reader.fix_position();
    return ok;
}

std::string struct_text(std::string_view name);
std::string element_text(std::string_view name, std::size_t count);
std::string unknown_field_text(std::string_view key, const std::string_view* names, std::size_t count);

// Collects the field names in declaration order into a fixed array each time the message is built.
template <class R>
std::string unknown_field_message(std::string_view key) {
    const auto names = std::apply(
        [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.name...}; },
        RecordInfo<R>::fields);
    return unknown_field_text(key, names.data(), names.size());
}

}  // namespace detail

/// The declaration index of the field whose JSON name is `key` (matched
/// exactly), or the number of fields when no field has that name.
template <class R>
std::size_t field_index(std::string_view key) {
    // The fold stops at the first match and otherwise counts past each field; with fields "pid",
    // "name", key "name" gives 1 and key "x" gives 2, the field count.
    constexpr std::size_t n = detail::field_count<R>();
    std::size_t found = n;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
            (void)((key == field.name ? (found = index, true) : (++index, false)) || ...);
        },
        RecordInfo<R>::fields);
    return found;
}

// ---- reading ---------------------------------------------------------------------

template <DeclaredRecord R>
bool read_record(Reader& reader, R& out);

// The order of tests matters: bool is checked before the integral case because bool is integral. A
// non-empty `expecting` replaces the default expectation text and passes down into optional
// values, vector elements and map values, but a record does not use it.
template <class T>
bool read_field_value(Reader& reader, T& out, std::string_view expecting = {}) {
    if constexpr (std::is_same_v<T, std::string>) {
        return reader.read_string(out, expecting.empty() ? std::string_view("a string") : expecting);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        std::string text;
        if (!reader.read_string(text, expecting.empty() ? std::string_view("path string") : expecting)) return false;
        out = std::filesystem::path(std::move(text));
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        return reader.read_bool(out);
    } else if constexpr (std::is_integral_v<T>) {
        return reader.read_integer(out, expecting.empty() ? detail::integer_name<T>() : expecting);
    } else if constexpr (std::is_floating_point_v<T>) {
        double value = 0.0;
        // Any floating type other than float is named "f64" in errors.
        const std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";
        if (!reader.read_float(value, expecting.empty() ? name : expecting)) return false;
        out = static_cast<T>(value);
        return true;
    } else if constexpr (std::is_same_v<T, Value>) {
        return reader.read_value(out);
    } else if constexpr (detail::is_optional<T>::value) {
        // A null consumes the value and resets the optional; anything else is read as the inner
        // type with the same expectation text.
        bool is_null = false;
        if (!reader.read_null(is_null)) return false;
        if (is_null) {
            out.reset();
            return true;
        }
        typename T::value_type value{};
        if (!read_field_value(reader, value, expecting)) return false;
        out = std::move(value);
        return true;
    } else if constexpr (detail::is_vector<T>::value) {
        // The vector is cleared only once its '[' has been seen, so a type error leaves the
        // previous contents alone.
        return detail::read_container(reader, '[', "a sequence", [&] {
            out.clear();
            bool first = true;
            for (;;) {
                const int more = reader.next_element(first);
                if (more <= 0) return more == 0;
                // Each element is built in place and then read; on failure the partly read element
                // stays in the vector and reading stops.
                out.emplace_back();
                if (!read_field_value(reader, out.back(), expecting)) return false;
            }
        });
    } else if constexpr (detail::is_text_map<T>::value) {
        // A repeated key keeps its last value.
        return detail::read_container(reader, '{', "a map", [&] {
            out.clear();
            bool first = true;
            for (;;) {
                std::string_view key_view;
                const int more = reader.next_key(first, key_view);
                if (more <= 0) return more == 0;
                // Copied at once because key_view is only valid until the next string is read, and
                // the value may itself be a string.
                std::string key(key_view);
                typename T::mapped_type value{};
                if (!reader.parse_object_colon() || !read_field_value(reader, value, expecting)) return false;
                out.insert_or_assign(std::move(key), std::move(value));
            }
        });
    } else {
        // Every type without a branch above must be a declared record, or the build stops here.
        static_assert(DeclaredRecord<T>, "no JSON reading for this type");
        return read_record(reader, out);
    }
}

namespace detail {

// Absent optional fields get an empty optional through T{}.
template <class R, class T>
void assign_default(R& out, const Field<R, T>& field) {
    if (field.make_default != nullptr) {
        out.*(field.member) = field.make_default();
    } else {
        out.*(field.member) = T{};
    }
}

// Reads the members of an object after its '{' was eaten, matching each key to a field by exact
// name; the closing brace is left for read_record.
template <class R>
bool visit_map(Reader& reader, R& out) {
    constexpr std::size_t n = field_count<R>();
    constexpr auto& fields = RecordInfo<R>::fields;
    constexpr UnknownKeys unknown = unknown_keys<R>();
    // One flag per declared field, set only after its value has been read in full; it drives both
    // the duplicate check and the missing-field pass.
    std::array<bool, n> seen{};
    // Unknown members are held here and put into the record only after the missing-field pass
    // succeeds, so a failed read never replaces the record's extra map.
    std::vector<std::pair<std::string, Value>> extras;
    bool first = true;
    for (;;) {
        std::string_view key;
        const int more = reader.next_key(first, key);
        if (more < 0) return false;
        if (more == 0) break;
        const std::size_t index = field_index<R>(key);
        if (index < n) {
            bool ok = with_field_at(
                fields, index,
                [&](const auto& field) {
                    // The duplicate is reported before the colon is read; the error has no
                    // position until read_record fixes it after settling the object.
                    if (seen[index]) {
                        std::string message = "duplicate field `";
                        message += field.name;
                        message += '`';
                        return reader.fail_custom(std::move(message));
                    }
                    if (!reader.parse_object_colon()) return false;
                    if (!read_field_value(reader, out.*(field.member), field.expecting)) return false;
                    seen[index] = true;
                    return true;
                },
                std::make_index_sequence<n>{});
            if (!ok) return false;
        } else if constexpr (unknown == UnknownKeys::deny) {
            return reader.fail_custom(unknown_field_message<R>(key));
        } else if constexpr (unknown == UnknownKeys::keep) {
            std::string name(key);
            Value value;
            if (!reader.parse_object_colon() || !reader.read_value(value)) return false;
            extras.emplace_back(std::move(name), std::move(value));
        } else {
            if (!reader.parse_object_colon() || !reader.skip_value()) return false;
        }
    }
    // Runs in declaration order, and ok && stops at the first failure, so the first missing
    // required field in declaration order is reported and no later field is defaulted.
    bool ok = true;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
            ((ok = ok && [&] {
                 const bool was_seen = seen[index++];
                 if (was_seen) return true;
                 if (field.presence == Presence::required) {
                     std::string message = "missing field `";
                     message += field.name;
                     message += '`';
                     return reader.fail_custom(std::move(message));
                 }
                 // Every absent non-required field is reset, so a value left in out from before is
                 // always overwritten.
                 assign_default(out, field);
                 return true;
             }()),
             ...);
        },
        fields);
    if (!ok) return false;
    if constexpr (unknown == UnknownKeys::keep) {
        auto& extra = out.*(RecordInfo<R>::extra);
        extra.clear();
        for (auto& [name, value] : extras) extra.insert_or_assign(std::move(name), std::move(value));
    }
    return true;
}

// Matches array elements to fields by position in declaration order after the '[' was eaten;
// elements past the last field are left for end_seq.
template <class R>
bool visit_seq(Reader& reader, R& out) {
    constexpr std::size_t n = field_count<R>();
    bool first = true;
    bool ok = true;
    std::size_t position = 0;
    std::apply(
        [&](const auto&... field) {
            ((ok = ok && [&] {
                 // The number of elements asked for before this field; with required fields a and
                 // b in record P, the array [1] fails with "invalid length 1, expected struct P
                 // with 2 elements".
                 const std::size_t index = position++;
                 const int more = reader.next_element(first);
                 if (more < 0) return false;
                 if (more == 1) return read_field_value(reader, out.*(field.member), field.expecting);
                 // Only a defaulted field fills a short array; an optional field still needs its
                 // element.
                 if (field.presence == Presence::defaulted) {
                     assign_default(out, field);
                     return true;
                 }
                 std::string message = "invalid length ";
                 message += std::to_string(index);
                 message += ", expected ";
                 message += element_text(RecordInfo<R>::name, n);
                 return reader.fail_custom(std::move(message));
             }()),
             ...);
        },
        RecordInfo<R>::fields);
    if (ok) {
        // The sequence form carries no unknown keys, so a successful read empties a keep-record's
        // extra map.
        if constexpr (unknown_keys<R>() == UnknownKeys::keep) (out.*(RecordInfo<R>::extra)).clear();
    }
    return ok;
}

}  // namespace detail

/// Reads one record at the reader's position, in the object form or (where
/// the record has one) the sequence form.
template <DeclaredRecord R>
bool read_record(Reader& reader, R& out) {
    // Whitespace is skipped first; end of input here fails with the eof-while-parsing-value syntax
    // error.
    const int c = reader.parse_whitespace();
    if (c < 0) return reader.fail_peek(Syntax::eof_while_parsing_value);
    bool ok;
    if (c == '{') {
        if (!reader.enter_nesting()) return false;
        reader.eat();
        ok = detail::visit_map(reader, out);
        reader.leave_nesting();
        if (ok) ok = reader.end_map();
        else reader.settle_failed_map();
    } else if (c == '[' && detail::has_sequence_form<R>()) {
        if (!reader.enter_nesting()) return false;
        reader.eat();
        ok = detail::visit_seq(reader, out);
        reader.leave_nesting();
        if (ok) ok = reader.end_seq();
        else reader.settle_failed_seq();
    } else {
        // The expectation reads "struct <name>", for example "invalid type: <found>, expected
        // struct DaemonRecord".
        return reader.peek_invalid_type(detail::struct_text(RecordInfo<R>::name));
    }
    // Gives positionless record-level errors the position after settling, the same place the
    // closing check would report.
    if (!ok) reader.fix_position();
    return ok;
}

/// Reads a whole document holding one value of type T (a record, a list…):
/// the value, then only whitespace.
template <class T>
Result<T> read_document(std::string_view bytes) {
    // T is default-constructed and read in full; any failure, including non-whitespace after the
    // value, is returned as the reader's first error.
    Reader reader(bytes);
    T value{};
    if (!read_field_value(reader, value) || !reader.end_document()) return reader.take_error();
    return value;
}

// ---- writing ---------------------------------------------------------------------

template <DeclaredRecord R>
void write_record(Writer& writer, const R& record);

template <class T>
void write_field_value(Writer& writer, const T& value) {
    // Mirrors read_field_value's dispatch, with bool tested before the integral cases for the same
    // reason.
    if constexpr (std::is_same_v<T, std::string>) {
        writer.string(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        writer.string(value.native());
    } else if constexpr (std::is_same_v<T, bool>) {
        writer.boolean(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        writer.signed_integer(value);
    } else if constexpr (std::is_integral_v<T>) {
        writer.unsigned_integer(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        writer.floating(static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Value>) {
        writer.value(value);
    } else if constexpr (std::is_enum_v<T>) {
        // Enums are written as the text to_json_text returns for them.
        writer.string(to_json_text(value));
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) {
            write_field_value(writer, *value);
        } else {
            writer.null();
        }
    } else if constexpr (detail::is_vector<T>::value) {
        // element() is called before each item, and key() before each map entry below, so the
        // Writer can place separators and indentation.
        writer.begin_array();
        for (const auto& item : value) {
            writer.element();
            write_field_value(writer, item);
        }
        writer.end_array();
    } else if constexpr (detail::is_text_map<T>::value) {
        writer.begin_object();
        for (const auto& [name, item] : value) {
            writer.key(name);
            write_field_value(writer, item);
        }
        writer.end_object();
    } else {
        static_assert(DeclaredRecord<T>, "no JSON writing for this type");
        write_record(writer, value);
    }
}

/// Writes every field in declaration order (absent optional fields as null,
/// or left out where declared so and the writer keeps to the declaration),
/// then any kept extra keys in key order.
template <DeclaredRecord R>
void write_record(Writer& writer, const R& record) {
    // Fields are written in declaration order, not key order.
    writer.begin_object();
    std::apply(
        [&](const auto&... field) {
            (
                [&] {
                    const auto& value = record.*(field.member);
                    if constexpr (detail::is_optional<std::remove_cvref_t<decltype(value)>>::value) {
                        // An absent optional is left out only when declared omit and the writer
                        // keeps to the declaration; in every other case it is written as null.
                        if (!value && field.absent == Absent::omit && writer.fields() == Fields::as_declared) {
                            return;
                        }
                    }
                    writer.key(field.name);
                    write_field_value(writer, value);
                }(),
                ...);
        },
        RecordInfo<R>::fields);
    if constexpr (detail::unknown_keys<R>() == UnknownKeys::keep) {
        for (const auto& [name, value] : record.*(RecordInfo<R>::extra)) {
            // Extra keys that match a declared field name are skipped, so the object never holds
            // the same key twice.
            if (field_index<R>(name) < detail::field_count<R>()) continue;
            writer.key(name);
            writer.value(value);
        }
    }
    writer.end_object();
}

/// Appends the value (record, list, …) in the given form.
template <class T>
void write_document(std::string& out, const T& value, Style style, Fields fields = Fields::as_declared) {
    // The writer appends, so anything already in out stays in front.
    Writer writer(out, style, fields);
    write_field_value(writer, value);
}

template <class T>
std::string to_compact(const T& value) {
    std::string out;
    write_document(out, value, Style::compact);
    return out;
}

template <class T>
std::string to_pretty(const T& value) {
    std::string out;
    write_document(out, value, Style::pretty);
    return out;
}

}  // namespace zorla::json
