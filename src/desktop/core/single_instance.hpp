#pragma once

// One desktop shell per user and state directory. The first launch listens
// on a socket of its own in the state directory's private folder
// (desktop-instance/, 0700; the socket 0600); a later launch finds it
// there, hands over its arguments and working folder, waits for the
// running shell to take them and ends. The running shell takes a message
// only from a peer of its own user (the kernel's record of the peer, not
// anything the peer says), reads every connection on its own, off the
// application loop, and holds a slow or silent one for a few seconds at
// most, so idle connections never keep a real launch out.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/local_message_server.hpp"
#include "platform/unique_fd.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::desktop::core {

/// What a second launch hands over.
struct LaunchMessage {
    std::vector<std::string> arguments;
    std::string working_folder;
};

/// The message as sent ({"arguments": [...], "workingFolder": "..."}), and
/// read back; nothing for a text that is not such an object.
std::string launch_message_text(const LaunchMessage& message);
std::optional<LaunchMessage> parse_launch_message(std::string_view text);

/// What one launch may send (64 KiB), the time it has (5 s) and how many
/// launches are read at once.
inline constexpr platform::LocalMessageLimits k_launch_limits{64 * 1024, std::chrono::milliseconds(5000), 16};

/// The running shell's end of the socket.
class InstanceListener {
public:
    /// Takes one launch on the listener's own thread; true once it is
    /// queued for the application (the launch is then told so), false
    /// when it could not be.
    using Handler = std::function<bool(LaunchMessage)>;

    InstanceListener(platform::UniqueFd socket, std::filesystem::path path);
    /// Stops taking launches and removes the socket file.
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    /// Starts taking launches with `limits`. What goes wrong with one
    /// connection is written on standard error ("second instance failed:
    /// …") and the next is taken. Error: the listener's thread cannot be
    /// started.
    Result<void> start(Handler handler, platform::LocalMessageLimits limits = k_launch_limits);

private:
    platform::UniqueFd m_socket;
    std::filesystem::path m_path;
    std::unique_ptr<platform::LocalMessageServer> m_server;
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

}  // namespace zorla::desktop::core
