#pragma once

// What the web-view command bodies share: the call and its answer, the
// reading of JSON arguments with the framework's own refusals, and the
// building blocks of the caller checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/core/shell.hpp"
#include "json/reader.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

/// What a command answers: a JSON value (an object or null), or a failure
/// whose text (`to_string`) the page shows unchanged.
using CommandAnswer = Result<json::Value>;

/// Answers a call; called exactly once per call.
using CommandReply = std::function<void(CommandAnswer)>;

/// One invocation of a command by the web UI.
struct CommandCall {
    std::string name;
    /// The JSON arguments, an object with camelCase keys.
    json::Value arguments = json::Value::object();
    /// The label of the window whose web view invoked the command.
    std::string window_label;
    CommandReply reply;
};

/// "Zorla is still starting.": the answer while the web UI address is not
/// known yet.
std::string still_starting_error();

/// The text itself, or "unknown" when absent.
std::string or_unknown(const std::optional<std::string>& text);

// ---- the framework's own refusals ------------------------------------------------

/// "invalid args `{key}` for command `{command}`: {detail}".
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail);

/// The answer of a command task that ended by an exception rather than an
/// answer: "command {name} failed: {what}".
std::string command_task_failed_text(std::string_view command, std::string_view what);

/// The two scopes of a Computer Use consent.
enum class ComputerUseScope { observe, control };

/// Reads a call's arguments in the order the body takes them; the first
/// failure is the framework's argument error naming the key and the
/// command, and no body check runs after it.
class CommandArguments {
public:
    explicit CommandArguments(const CommandCall& call) : m_call(call) {}

    /// A JSON string.
    Result<std::string> text(std::string_view key) const;
    /// A JSON boolean.
    Result<bool> boolean(std::string_view key) const;
    /// A JSON integer from 0 to 4294967295 (no fraction, even .0).
    Result<std::uint32_t> unsigned32(std::string_view key) const;
    /// "observe" or "control", or an object whose only key is one of them
    /// with a null value.
    Result<ComputerUseScope> scope(std::string_view key) const;

private:
    Result<const json::Value*> value(std::string_view key) const;
    Error failure(std::string_view key, std::string_view detail) const;

    const CommandCall& m_call;
};

// ---- caller checks ---------------------------------------------------------------

/// The current address of the calling web view; its failure is the
/// framework error, whose text is the answer.
Result<std::string> calling_webview_url(Shell& shell, std::string_view window_label);

/// The caller check of the commands that only `main` on the web UI may
/// call: the web UI address known ("Zorla is still starting.") and a URL
/// (the parser's text), the window `main` (`refusal`), the web view's
/// address readable (the framework's error) and on the web UI's origin
/// (`refusal`). Gives the parsed web UI address.
Result<util::Url> check_main_page_caller(Shell& shell, std::string_view window_label, std::string_view refusal);

/// Whether `address` is a URL with the origin of `bridge` (scheme, host
/// and port; an opaque origin is the same as no other) and, when
/// `credentials` says so, without a user name or password.
enum class Credentials { allowed, refused };
bool same_origin_as(std::string_view address, const util::Url& bridge, Credentials credentials);

}  // namespace zorla::desktop::core
