#pragma once

// How the command-line tool and the desktop shell read what the local
// services send them (status and lifecycle answers, the analytics snapshot,
// the web bridge's control file and shutdown answer, the tray record, the
// sign-in service's answers).
//
// These readers share the tokenizer, the position rule and the number
// conversion of json/, and keep to a narrower set of kinds: text, boolean,
// the unsigned widths (u8, u16, u32, u64; u64 also as a count, "usize"),
// f64, lists, name-to-count maps, records and the generic value, each bare
// or optional. A client record skips every key it does not know and never
// keeps one; a key given twice fails. A record that leaves these rules does
// not compile as a client record.
//
// Errors are one message followed by " at line L column C":
//   syntax      "EOF while parsing a value", "expected `,` or `}`",
//               "trailing characters", "recursion limit exceeded", ...
//   records     "missing field `<name>`", "duplicate field `<name>`",
//               "invalid length <n>, expected struct <R> with <count> elements"
//   values      "invalid type: <found>, expected <word>",
//               "invalid value: integer `<n>`, expected <word>"
// The input is text: the loopback client and the file readers hand over
// UTF-8 only.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "util/error.hpp"

namespace zorla::cli {

namespace detail {

template <class T>
struct ClientKind : std::false_type {};

template <class T>
inline constexpr bool is_client_kind = ClientKind<T>::value;

template <>
struct ClientKind<bool> : std::true_type {};
template <>
struct ClientKind<std::string> : std::true_type {};
template <>
struct ClientKind<std::uint8_t> : std::true_type {};
template <>
struct ClientKind<std::uint16_t> : std::true_type {};
template <>
struct ClientKind<std::uint32_t> : std::true_type {};
template <>
struct ClientKind<std::uint64_t> : std::true_type {};
template <>
struct ClientKind<double> : std::true_type {};
template <>
struct ClientKind<json::Value> : std::true_type {};
template <>
struct ClientKind<std::map<std::string, std::uint64_t>> : std::true_type {};
template <class T>
struct ClientKind<std::optional<T>> : ClientKind<T> {};
// Lists hold records.
template <class T>
struct ClientKind<std::vector<T>> : std::bool_constant<json::DeclaredRecord<T> && ClientKind<T>::value> {};

template <class R, class T>
constexpr bool is_client_field(const json::Field<R, T>& field) {
    // The only expectation word a client field may name itself is the
    // count's.
    return is_client_kind<T> && (field.expecting.empty() || field.expecting == "usize");
}

template <class R>
constexpr bool is_client_record() {
    if constexpr (json::detail::unknown_keys<R>() != json::UnknownKeys::skip || !json::detail::has_sequence_form<R>()) {
        return false;
    } else {
        return std::apply([](const auto&... field) { return (is_client_field(field) && ...); },
                          json::RecordInfo<R>::fields);
    }
}

template <json::DeclaredRecord R>
struct ClientKind<R> : std::bool_constant<is_client_record<R>()> {};

}  // namespace detail

/// What a client document holds: a client record or the generic value.
template <class T>
concept ClientReadable = std::same_as<T, json::Value> || (json::DeclaredRecord<T> && detail::is_client_kind<T>);

/// Reads `text` as one whole document holding one T: the value (a record in
/// its object or array form), then only whitespace. Gives the value or the
/// one reading error with its position; never a partly read value.
template <ClientReadable T>
Result<T> read_client_document(std::string_view text) {
    return json::read_document<T>(text);
}

/// A reply the caller only inspects by key, as a generic value: objects
/// hold their keys in byte order, a repeated key keeps its last value.
Result<json::Value> parse_json_value(std::string_view text);

}  // namespace zorla::cli
