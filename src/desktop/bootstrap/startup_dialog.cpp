/*
 * Shows the start-up error dialog by running a helper child process and mapping its exit status to
 * a choice. The request JSON is written to an unnamed file, rewound, and handed to the child as
 * its standard input. The child is then waited for on a private asio io_context until it exits.
 * Any failure along the way, or a child ended by a signal, becomes quit.
 */
#include "desktop/bootstrap/startup_dialog.hpp"

#include <unistd.h>

#include <asio.hpp>

#include "json/writer.hpp"
#include "platform/child_process.hpp"
#include "platform/standard_error.hpp"
#include "platform/state_files.hpp"

namespace zorla::desktop::bootstrap {

namespace {

/// Writes all of `text` at the start of `fd`.
Result<void> write_request(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text; the loop resumes after what was written and
        // retries on EINTR.
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // Rewinds the file so the child reads the request from its first byte.
    if (::lseek(fd, 0, SEEK_SET) < 0) return Error::os(errno);
    return {};
}

/// Runs the helper to its end with `request` as its standard input. The
/// request goes through an unnamed file, so a helper that never reads it
/// can neither block nor break the write.
Result<platform::ChildExit> run_dialog_helper(const StartupDialogCommand& command, std::string_view request) {
    Result<platform::UniqueFd> input = platform::open_anonymous_file();
    if (!input) return std::move(input).error();
    if (auto written = write_request(input->get(), request); !written) return std::move(written).error();

    platform::ChildCommand child_command;
    child_command.program = command.program;
    child_command.arguments = command.arguments;
    child_command.environment = platform::inherited_environment();
    // The grant token variable is removed from the inherited environment, so the dialog helper
    // never receives it.
    platform::remove_environment_variable(child_command.environment, "VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN");
    child_command.standard_input = platform::ChildStream::descriptor(input->get());
    child_command.standard_output = platform::ChildStream::null_device();
    child_command.standard_error = platform::ChildStream::null_device();

    // This io_context runs only the wait, so io.run returns once the child has exited.
    asio::io_context io;
    Result<platform::ChildProcess> child = platform::ChildProcess::start(io.get_executor(), child_command);
    if (!child) return std::move(child).error();
    // Stays an error if the coroutine never stores a result.
    Result<platform::ChildExit> ended = Error::message("the dialog helper was not waited for");
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await child->wait(); }, asio::detached);
    io.run();
    return ended;
}

}  // namespace

std::string startup_dialog_box_text(std::string_view message) {
    std::string text(message);
    text += k_startup_dialog_choices;
    return text;
}

std::string startup_dialog_request_json(const StartupBlock& block) {
    std::string out;
    json::write_document(out, StartupDialogRequest{block.title, startup_dialog_box_text(block.message)},
                         json::Style::compact);
    return out;
}

Result<StartupDialogRequest> parse_startup_dialog_request(std::string_view json_text) {
    return json::read_document<StartupDialogRequest>(json_text);
}

StartupDialogChoice startup_dialog_choice(int exit_status) {
    if (exit_status == k_dialog_retry_status) return StartupDialogChoice::retry;
    // Abort's status 12 and every other code fall through to quit.
    if (exit_status == k_dialog_ignore_status) return StartupDialogChoice::open_log_folder;
    return StartupDialogChoice::quit;
}

StartupDialogCommand own_startup_dialog_command() {
    // Runs the same program image as this process, in its dialog mode.
    return {"/proc/self/exe", {std::string(k_startup_dialog_option)}};
}

StartupDialogChoice show_startup_error_dialog(const StartupBlock& block, const StartupDialogCommand& command) {
    // The title and message go to standard error first, so they remain visible when no box can be
    // shown.
    platform::write_error_line(block.title);
    platform::write_error_line(block.message);
    Result<platform::ChildExit> ended = run_dialog_helper(command, startup_dialog_request_json(block));
    if (!ended) return StartupDialogChoice::quit;
    // A child ended by a signal counts as quit whatever its exit code field holds.
    if (ended->signal != 0) return StartupDialogChoice::quit;
    return startup_dialog_choice(ended->code);
}

}  // namespace zorla::desktop::bootstrap
