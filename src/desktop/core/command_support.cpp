/*
 * Reads a command call's JSON arguments into typed values and builds the error texts in the
 * framework's own wording. It also provides the origin checks that bodies use to confirm who is
 * calling. Each CommandArguments reader first finds the key through value(), then checks the type
 * and range, and every failure goes through failure(), which names the key and the command.
 * check_main_page_caller runs its checks in a fixed order and stops at the first failure.
 * same_origin_as is the URL comparison shared by the caller checks.
 */
#include "desktop/core/command_support.hpp"

#include <limits>

#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

namespace {

/// How a JSON value reads in an argument error.
std::string describe(const json::Value& value) {
    // Examples: true gives "boolean `true`", 7 gives "integer `7`", and a string is quoted by
    // quote_for_message.
    switch (value.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Floats are shown as the JSON serialization of the number.
    case json::Value::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::Value::value_t::string: return "string " + json::quote_for_message(value.get_ref<const std::string&>());
    case json::Value::value_t::array: return "a sequence";
    case json::Value::value_t::object: return "a map";
    default: return "a value";
    }
}

// For example, the number 5 where a string is expected gives "invalid type: integer `5`, expected
// a string".
std::string invalid_type(const json::Value& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Exact lowercase match only; "Observe" is not a scope.
std::optional<ComputerUseScope> scope_named(std::string_view name) {
    if (name == "observe") return ComputerUseScope::observe;
    if (name == "control") return ComputerUseScope::control;
    return std::nullopt;
}

std::string unknown_scope(std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected `observe` or `control`";
}

}  // namespace

std::string still_starting_error() { return std::string(messages::k_still_starting); }

std::string or_unknown(const std::optional<std::string>& text) {
    return text ? *text : std::string(messages::k_unknown);
}

std::string command_task_failed_text(std::string_view command, std::string_view what) {
    return "command " + std::string(command) + " failed: " + std::string(what);
}

// For example, command `zorla_save_text_export` and key `filename` give "invalid args `filename`
// for command `zorla_save_text_export`: " followed by the detail.
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

Error CommandArguments::failure(std::string_view key, std::string_view detail) const {
    return Error::message(argument_error_text(m_call.name, key, detail));
}

// If the arguments are not an object, for example an array or null, every key is reported as
// missing.
Result<const json::Value*> CommandArguments::value(std::string_view key) const {
    if (m_call.arguments.is_object()) {
        const auto found = m_call.arguments.find(key);
        if (found != m_call.arguments.end()) return &*found;
    }
    return failure(key, std::string(messages::k_missing_key_detail) + std::string(key));
}

Result<std::string> CommandArguments::text(std::string_view key) const {
    auto found = value(key);
    if (!found.ok()) return std::move(found).error();
    // No conversion is made, so a number or a boolean under a text key is refused.
    if (!(*found)->is_string()) return failure(key, invalid_type(**found, "a string"));
    return (*found)->get<std::string>();
}

Result<bool> CommandArguments::boolean(std::string_view key) const {
    auto found = value(key);
    if (!found.ok()) return std::move(found).error();
    if (!(*found)->is_boolean()) return failure(key, invalid_type(**found, "a boolean"));
    return (*found)->get<bool>();
}

Result<std::uint32_t> CommandArguments::unsigned32(std::string_view key) const {
    auto found = value(key);
    if (!found.ok()) return std::move(found).error();
    const json::Value& number = **found;
    // Non-negative integers read from JSON text arrive as unsigned. For example, 4294967296 gives
    // "invalid value: integer `4294967296`, expected u32". A float such as 3.0 skips both integer
    // branches and gets the type error.
    if (number.is_number_unsigned()) {
        const std::uint64_t n = number.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        return failure(key, "invalid value: " + describe(number) + ", expected u32");
    }
    if (number.is_number_integer()) {
        // A value built as a signed number rather than read from text.
        const std::int64_t n = number.get<std::int64_t>();
        // A negative value such as -1 is refused as an invalid value, not as an invalid type.
        if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return static_cast<std::uint32_t>(n);
        return failure(key, "invalid value: " + describe(number) + ", expected u32");
    }
    return failure(key, invalid_type(number, "u32"));
}

Result<ComputerUseScope> CommandArguments::scope(std::string_view key) const {
    auto found = value(key);
    if (!found.ok()) return std::move(found).error();
    const json::Value& given = **found;
    if (given.is_string()) {
        const std::string& name = given.get_ref<const std::string&>();
        if (auto scope = scope_named(name)) return *scope;
        return failure(key, unknown_scope(name));
    }
    // The object form must have exactly one entry, as in {"control": null}. {"control": {}} fails
    // with "invalid type: a map, expected unit variant", and a two-key object falls through to the
    // enum type error.
    if (given.is_object() && given.size() == 1) {
        const auto entry = given.begin();
        auto scope = scope_named(entry.key());
        if (!scope) return failure(key, unknown_scope(entry.key()));
        if (!entry.value().is_null()) return failure(key, invalid_type(entry.value(), "unit variant"));
        return *scope;
    }
    return failure(key, invalid_type(given, "enum ComputerUseScope"));
}

// The framework error is flattened into a message, so its text is what the page shows.
Result<std::string> calling_webview_url(Shell& shell, std::string_view window_label) {
    auto url = shell.ui().webview_url(window_label);
    if (!url.ok()) return Error::message(url.error().to_string());
    return std::move(*url);
}

// The window is checked before the web view's address is read, so a window other than `main` is
// refused without any address lookup. Credentials in the page address are tolerated here.
Result<util::Url> check_main_page_caller(Shell& shell, std::string_view window_label, std::string_view refusal) {
    const auto bridge_text = shell.bridge_url.get();
    if (!bridge_text) return Error::message(messages::k_still_starting);
    auto bridge = util::parse_url(*bridge_text);
    if (!bridge.ok()) return Error::message(bridge.error().to_string());
    if (window_label != k_main_window) return Error::message(refusal);
    auto address = calling_webview_url(shell, window_label);
    if (!address.ok()) return std::move(address).error();
    if (!same_origin_as(*address, *bridge, Credentials::allowed)) return Error::message(refusal);
    return std::move(*bridge);
}

// An address that does not parse is never the same origin. With Credentials::refused, the address
// must also carry no user name and no password; the bridge's own credentials are not checked here.
bool same_origin_as(std::string_view address, const util::Url& bridge, Credentials credentials) {
    auto url = util::parse_url(address);
    if (!url.ok() || !util::same_origin(*url, bridge)) return false;
    return credentials == Credentials::allowed || (url->username.empty() && url->password.empty());
}

}  // namespace zorla::desktop::core
