/*
 * Dispatches the web UI's desktop commands. route_desktop_command first checks the name against
 * k_routed_commands. For the two inline names it binds and runs the body at once on the calling
 * thread; for every other routed name it posts that same bind-and-run step to the task executor.
 * bind_command reads each argument in the order the body takes it and captures copies of the shell
 * handle, window label and values in a closure. The first argument failure becomes the answer
 * instead, and the body never runs. run_body turns any exception into a failure answer, so each
 * routed call is replied to once.
 */
#include "desktop/core/command_router.hpp"

#include <algorithm>
#include <exception>

#include "desktop/core/artifact_preview.hpp"
#include "desktop/core/computer_use_grant.hpp"
#include "desktop/core/computer_use_setup.hpp"
#include "desktop/core/dock_badge.hpp"
#include "desktop/core/native_notifications.hpp"
#include "desktop/core/quick_chat_preferences.hpp"
#include "desktop/core/quit_for_update.hpp"
#include "desktop/core/system_reset.hpp"
#include "desktop/core/text_exports.hpp"
#include "desktop/core/titlebar.hpp"

namespace zorla::desktop::core {

namespace {

/// A body that runs once its arguments were read.
using Body = std::function<CommandAnswer()>;

/// Reads the call's arguments and binds them to its body; an argument
/// error is the answer instead. Nothing when the name is not routed.
std::optional<Result<Body>> bind_command(const ShellRef& shell, const CommandCall& call) {
    // args keeps a reference to `call`, so it is used only inside this function; the bodies
    // capture copied values, never `args`.
    const CommandArguments args(call);
    const std::string& name = call.name;
    // Copied rather than referenced so that each closure owns the label it captures.
    const std::string window = call.window_label;
    if (name == "zorla_titlebar_double_click") {
        // This command reads no arguments, so it can never be answered with an argument error.
        return Body([shell, window] { return titlebar_double_click(*shell, window); });
    }
    if (name == "zorla_refresh_quick_chat") {
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        // Unlike most bodies, refresh_quick_chat (like quit_for_update below) receives the
        // ShellRef itself rather than the dereferenced shell.
        return Body([shell, window, g = *generation] { return refresh_quick_chat(shell, window, g); });
    }
    if (name == "zorla_set_attention_badge") {
        auto count = args.unsigned32("count");
        if (!count.ok()) return std::move(count).error();
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        // Arguments are read in order, so a call missing both `count` and `contextGeneration` is
        // answered with the error that names `count`.
        return Body([shell, window, c = *count, g = *generation] { return set_attention_badge(*shell, window, c, g); });
    }
    if (name == "zorla_notification_permission") {
        auto request = args.boolean("request");
        if (!request.ok()) return std::move(request).error();
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        return Body(
            [shell, window, r = *request, g = *generation] { return notification_permission(*shell, window, r, g); });
    }
    // These four commands take the same single argument, so it is read once and the body is chosen
    // afterwards; the final return serves `zorla_quit_for_update`, the only name left.
    if (name == "zorla_notification_test" || name == "zorla_notification_settings" ||
        name == "zorla_setup_computer_use" || name == "zorla_quit_for_update") {
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        const std::string g = *generation;
        if (name == "zorla_notification_test") return Body([shell, window, g] { return notification_test(*shell, window, g); });
        if (name == "zorla_notification_settings") {
            return Body([shell, window, g] { return notification_settings(*shell, window, g); });
        }
        if (name == "zorla_setup_computer_use") return Body([shell, window, g] { return setup_computer_use(*shell, window, g); });
        return Body([shell, window, g] { return quit_for_update(shell, window, g); });
    }
    if (name == "zorla_revoke_computer_use") {
        auto member = args.text("memberId");
        if (!member.ok()) return std::move(member).error();
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        return Body([shell, window, m = *member, g = *generation] { return revoke_computer_use(*shell, window, m, g); });
    }
    if (name == "zorla_confirm_computer_use") {
        auto member = args.text("memberId");
        if (!member.ok()) return std::move(member).error();
        auto scope = args.scope("scope");
        if (!scope.ok()) return std::move(scope).error();
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        return Body([shell, window, m = *member, s = *scope, g = *generation] {
            return confirm_computer_use(*shell, window, m, s, g);
        });
    }
    if (name == "zorla_save_text_export") {
        auto filename = args.text("filename");
        if (!filename.ok()) return std::move(filename).error();
        auto content = args.text("content");
        if (!content.ok()) return std::move(content).error();
        // The content is moved into the capture rather than copied, since it is the whole exported
        // text.
        return Body([shell, window, f = *filename, c = std::move(*content)] {
            return save_text_export(*shell, window, f, c);
        });
    }
    if (name == "zorla_open_artifact_in_browser") {
        auto artifact = args.text("artifactId");
        if (!artifact.ok()) return std::move(artifact).error();
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        return Body([shell, window, a = *artifact, g = *generation] {
            return open_artifact_in_browser(*shell, window, a, g);
        });
    }
    if (name == "zorla_set_system_reset_stage") {
        auto stage = args.text("stage");
        if (!stage.ok()) return std::move(stage).error();
        auto generation = args.text("contextGeneration");
        if (!generation.ok()) return std::move(generation).error();
        return Body([shell, window, s = *stage, g = *generation] { return set_system_reset_stage(*shell, window, s, g); });
    }
    // Every name in k_routed_commands needs a branch above, because route_desktop_command
    // dereferences the result without checking it for nothing.
    return std::nullopt;
}

// The names that run on the calling thread instead of being posted to the task executor.
bool is_inline(std::string_view name) {
    return name == "zorla_notification_settings" || name == "zorla_set_system_reset_stage";
}

/// Runs a body to its answer; an exception becomes a failure answer, so
/// that every call is answered once.
CommandAnswer run_body(const std::string& name, const Body& body) {
    // catch (...) also catches exceptions not derived from std::exception. For example, a throwing
    // `zorla_save_text_export` body is answered "command zorla_save_text_export failed: " followed
    // by the exception's description.
    try {
        return body();
    } catch (...) {
        return Error::message(command_task_failed_text(name, describe_exception(std::current_exception())));
    }
}

}  // namespace

// Both handles are kept for the router's lifetime; each posted task takes its own copy of the
// shell handle.
CommandRouter::CommandRouter(ShellRef shell, asio::any_io_executor tasks)
    : m_shell(std::move(shell)), m_tasks(std::move(tasks)) {}

bool CommandRouter::route_desktop_command(CommandCall call) {
    // An exact, case-sensitive comparison against the thirteen names; a near miss such as a
    // differently cased name is declined.
    const auto routed = std::find(k_routed_commands.begin(), k_routed_commands.end(), call.name);
    if (routed == k_routed_commands.end()) return false;
    // Inline path: the arguments are read, the body runs and the reply is sent before this
    // function returns.
    if (is_inline(call.name)) {
        auto bound = bind_command(m_shell, call);
        // An argument error is sent as the answer and the body is skipped; otherwise the body's
        // answer, or its exception text, is sent.
        call.reply(bound->ok() ? run_body(call.name, **bound) : CommandAnswer(std::move(*bound).error()));
        return true;
    }
    // The task reads its arguments, runs its body and answers; nothing
    // waits for it.
    asio::post(m_tasks, [shell = m_shell, call = std::move(call)]() mutable {
        // `call` has been moved into the task, so arguments are read on a pool thread; the outer
        // `call` is moved-from and is not touched again.
        auto bound = bind_command(shell, call);
        call.reply(bound->ok() ? run_body(call.name, **bound) : CommandAnswer(std::move(*bound).error()));
    });
    // True here only means the call was accepted; its answer arrives later from the task.
    return true;
}

}  // namespace zorla::desktop::core
