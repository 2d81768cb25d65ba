#pragma once

// The start-up error dialog: what a failed start shows (a title and a
// text with the way to the logs), the message box the user answers with
// Retry, Ignore (open the log folder) or Abort (quit), and how its answer
// comes back. The box itself is shown by a helper mode of the shell's own
// program (`--zorla-startup-dialog`), a child process that takes the title
// and text as one JSON document on standard input and answers with its exit
// status, so the start-up thread never touches the toolkit.

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "util/error.hpp"

namespace zorla::desktop::bootstrap {

/// What one failed start attempt shows and records.
struct StartupBlock {
    /// The dialog's caption and the event's `title`.
    std::string title;
    /// The dialog's text before its line of choices, and the incident's
    /// detail.
    std::string message;
};

/// The user's answer.
enum class StartupDialogChoice { retry, open_log_folder, quit };

/// How far the start has come, for what the shell's window shows
/// meanwhile.
enum class StartupStage {
    /// An attempt runs (after a Retry, the next one).
    starting,
    /// An attempt failed: its dialog is shown now.
    blocked,
};

/// The helper's exit statuses: Retry, Ignore, Abort. Any other status (a
/// helper that could not show the box included) counts as Abort.
inline constexpr int k_dialog_retry_status = 10;
inline constexpr int k_dialog_ignore_status = 11;
inline constexpr int k_dialog_abort_status = 12;

/// The helper mode's option of the shell's program.
inline constexpr std::string_view k_startup_dialog_option = "--zorla-startup-dialog";

/// The line of choices below the message.
inline constexpr std::string_view k_startup_dialog_choices =
    "\n\nRetry = try again \u00b7 Ignore = open the log folder \u00b7 Abort = quit";

/// What the helper takes on standard input: the box's caption and its
/// whole text.
struct StartupDialogRequest {
    std::string title;
    std::string text;

    friend bool operator==(const StartupDialogRequest&, const StartupDialogRequest&) = default;
};

/// The box's text: the message, then the line of choices.
std::string startup_dialog_box_text(std::string_view message);

/// The helper's input for `block`: {"title": …, "text": box text}, compact.
std::string startup_dialog_request_json(const StartupBlock& block);

/// Reads the helper's input. Errors: the JSON reader's (both members are
/// required, no other member is taken).
Result<StartupDialogRequest> parse_startup_dialog_request(std::string_view json_text);

/// 10 is Retry, 11 Ignore (open the log folder), anything else Abort.
StartupDialogChoice startup_dialog_choice(int exit_status);

/// The program and arguments that show the box.
struct StartupDialogCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};

/// This program ("/proc/self/exe") with `--zorla-startup-dialog`.
StartupDialogCommand own_startup_dialog_command();

/// Writes the title and the message on standard error (each followed by a
/// line feed), runs the helper with the request on its standard input,
/// standard output and error on the null device and an environment without
/// the grant token, waits for it and maps its exit status. A helper that
/// cannot be started or waited for (no display, no program) gives `quit`.
StartupDialogChoice show_startup_error_dialog(const StartupBlock& block, const StartupDialogCommand& command);

}  // namespace zorla::desktop::bootstrap

namespace zorla::json {

template <>
struct RecordInfo<desktop::bootstrap::StartupDialogRequest> {
    using R = desktop::bootstrap::StartupDialogRequest;
    static constexpr std::string_view name = "StartupDialogRequest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::deny;
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        required("title", &R::title),
        required("text", &R::text),
    };
};

}  // namespace zorla::json
