#pragma once

// One desktop shell per user and state directory. The first launch listens
// on a socket of its own in the state directory's private folder
// (desktop-instance/, 0700; the socket 0600); a later launch finds it
// there, hands over its arguments and working folder, waits for the
// running shell to take them and ends. The running shell takes a message
// only from a peer of its own user (the kernel's record of the peer, not
// anything the peer says).

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::desktop::gtk {

/// What a second launch hands over.
struct LaunchMessage {
    std::vector<std::string> arguments;
    std::string working_folder;
};

/// The message as sent ({"arguments": [...], "workingFolder": "..."}), and
/// read back; nothing for a text that is not such an object.
std::string launch_message_text(const LaunchMessage& message);
std::optional<LaunchMessage> parse_launch_message(std::string_view text);

/// The running shell's end: a listening socket watched by the main loop.
class InstanceListener {
public:
    using Handler = std::function<void(LaunchMessage)>;
    explicit InstanceListener(platform::UniqueFd socket, std::filesystem::path path);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    /// Starts taking launches on the main loop; each accepted message goes
    /// to `handler` on the main thread.
    void start(Handler handler);

private:
    static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
    void take_one();

    platform::UniqueFd m_socket;
    std::filesystem::path m_path;
    Handler m_handler;
    guint m_watch = 0;
};

/// This launch is the first: it listens now.
using FirstInstance = std::unique_ptr<InstanceListener>;
/// Another shell runs and took this launch's arguments.
struct HandedOver {};

/// Either becomes the running shell of `layout` or hands `message` to the
/// one that runs. Errors: the private folder cannot be made or is not the
/// user's own, the socket cannot be made, or the running shell did not
/// take the message.
Result<std::variant<FirstInstance, HandedOver>> claim_single_instance(const state::StateLayout& layout,
                                                                       const LaunchMessage& message);

}  // namespace zorla::desktop::gtk
