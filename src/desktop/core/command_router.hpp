#pragma once

// The one handler of every command the web UI invokes. It only chooses:
// the two inline commands run at once on the calling (main) thread, the
// eleven task commands run detached on the command pool, and any other
// name is declined. Every check of who may do what belongs to the bodies.
// The command bridge around it (manifest/command_access) tests the access
// list first and answers a declined name as an unknown command.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The thirteen routed names; `zorla_notification_settings` and
/// `zorla_set_system_reset_stage` run inline.
inline constexpr std::array<std::string_view, 13> k_routed_commands = {
    "zorla_titlebar_double_click",  "zorla_refresh_quick_chat",      "zorla_set_attention_badge",
    "zorla_notification_permission", "zorla_notification_test",      "zorla_notification_settings",
    "zorla_revoke_computer_use",    "zorla_confirm_computer_use",    "zorla_setup_computer_use",
    "zorla_save_text_export",       "zorla_open_artifact_in_browser", "zorla_quit_for_update",
    "zorla_set_system_reset_stage",
};

class CommandRouter {
public:
    /// `tasks`: where the task commands run (the framework's runtime, not
    /// the shell's); their blocking steps run there too, so it should be a
    /// pool of several threads.
    CommandRouter(ShellRef shell, asio::any_io_executor tasks);

    /// Routes one call: true when it is (or will be) answered by its body,
    /// false for a name that is not routed (exact bytes; the call is dropped
    /// unanswered). Arguments are read before any check of the body; a
    /// missing or ill-typed one is answered with the framework's argument
    /// error. Called on the main thread.
    bool route_desktop_command(CommandCall call);

private:
    ShellRef m_shell;
    asio::any_io_executor m_tasks;
};

}  // namespace zorla::desktop::core
