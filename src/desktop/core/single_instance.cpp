/*
 * Decides at launch whether this process becomes the listening shell or passes its launch to a
 * shell that is already running. claim_single_instance prepares the private folder and takes an
 * exclusive lock file, so launches that start together are handled one at a time. It then tries
 * the socket. A connection means hand_over sends the JSON built by launch_message_text and waits
 * for the "ok\n" answer. A missing socket, or one that refuses the connection, means a new socket
 * is listened on and wrapped in an InstanceListener. That listener's start passes each parsed
 * message to the handler and answers only when the handler accepts it.
 */
#include "desktop/core/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/local_socket.hpp"
#include "platform/standard_error.hpp"
#include "platform/state_files.hpp"

namespace zorla::desktop::core {

namespace fs = std::filesystem;

namespace {

/// The running shell answers once the launch is queued for its main loop.
constexpr std::string_view k_taken = "ok\n";

/// The folder exists, is a folder of this user (not a link) and nobody else
/// may enter it.
Result<void> make_private_folder(const fs::path& folder) {
    // The folder is made first. The checks below use lstat, so a symbolic link at the path is not
    // followed and is rejected as "not a folder".
    if (auto made = platform::make_private_folders(folder); !made.ok()) return made;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return Error::os(errno).context("inspect " + folder.string());
    if (!S_ISDIR(status.st_mode)) return Error::message("not a folder").context(folder.string());
    if (status.st_uid != ::getuid()) return Error::message("owned by another user").context(folder.string());
    // Only the group and other bits are checked. For example, mode 0755 has 055 set and is
    // tightened to 0700, while 0700 skips chmod.
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return Error::os(errno).context("chmod " + folder.string());
    }
    return {};
}

Result<void> hand_over(platform::UniqueFd connection, const LaunchMessage& message) {
    if (auto sent = platform::send_local_message(connection.get(), launch_message_text(message)); !sent.ok()) {
        return sent;
    }
    // The read asks for no more than the length of k_taken, which is 3 bytes. The per-connection
    // time limit bounds how long a silent running shell can hold this launch.
    auto answer = platform::read_local_message(connection.get(), k_taken.size(), k_launch_limits.per_connection);
    if (!answer.ok()) return std::move(answer).error();
    if (*answer != k_taken) return Error::message("the running Varnholt Zorla did not take the launch");
    return {};
}

}  // namespace

std::string launch_message_text(const LaunchMessage& message) {
    nlohmann::json text = {{"arguments", message.arguments}, {"workingFolder", message.working_folder}};
    // Indent -1 gives compact one-line output. error_handler_t::replace turns invalid UTF-8 in an
    // argument or the folder into U+FFFD instead of making dump throw.
    return text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaunchMessage> parse_launch_message(std::string_view text) {
    // Parsing with exceptions off yields a discarded value for malformed text, which is_object
    // rejects. Bad input therefore gives nullopt, not an exception.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto arguments = value.find("arguments");
    const auto folder = value.find("workingFolder");
    if (arguments == value.end() || !arguments->is_array() || folder == value.end() || !folder->is_string()) {
        return std::nullopt;
    }
    LaunchMessage message;
    for (const auto& argument : *arguments) {
        // One non-string element rejects the whole message, so a partial argument list is never
        // returned. Extra keys in the object are ignored.
        if (!argument.is_string()) return std::nullopt;
        message.arguments.push_back(argument.get<std::string>());
    }
    message.working_folder = folder->get<std::string>();
    return message;
}

InstanceListener::InstanceListener(platform::UniqueFd socket, fs::path path)
    : m_socket(std::move(socket)), m_path(std::move(path)) {}

InstanceListener::~InstanceListener() {
    // The server is released first, then the socket file is removed. A failed removal is ignored,
    // since the destructor cannot report it.
    m_server.reset();
    std::error_code ignored;
    fs::remove(m_path, ignored);
}

Result<void> InstanceListener::start(Handler handler, platform::LocalMessageLimits limits) {
    // An empty handler, or one that returns false, produces no "ok\n" for that connection. The
    // sender's hand_over then reports that the launch was not taken.
    auto on_message = [handler = std::move(handler)](std::string text) -> std::optional<std::string> {
        auto message = parse_launch_message(text);
        if (!message) {
            platform::write_error_line("second instance failed: unreadable launch message");
            return std::nullopt;
        }
        if (!handler || !handler(std::move(*message))) return std::nullopt;
        return std::string(k_taken);
    };
    auto on_dropped = [](const Error& why) {
        platform::write_error_line("second instance failed: " + why.to_string());
    };
    // m_socket is moved into the server, so start is called once per listener.
    auto server = platform::LocalMessageServer::start(std::move(m_socket), limits, std::move(on_message),
                                                      std::move(on_dropped));
    if (!server.ok()) return std::move(server).error();
    m_server = std::move(*server);
    return {};
}

Result<std::variant<FirstInstance, HandedOver>> claim_single_instance(const state::StateLayout& layout,
                                                                       const LaunchMessage& message) {
    const fs::path folder = state::desktop_instance_dir(layout);
    // The folder is verified before the lock file is opened in it. As a result, the lock only ever
    // lives in a folder owned by this user and closed to others.
    if (auto made = make_private_folder(folder); !made.ok()) return std::move(made).error();
    const fs::path socket = folder / "socket";
    // Two launches at once: the second waits here until the first listens.
    auto lock = platform::lock_file_exclusively(folder / "lock", platform::LockWait::wait);
    if (!lock.ok()) return std::move(lock).error().context("lock " + (folder / "lock").string());

    // A connection made while holding the lock means a shell is listening, so this launch only
    // hands over and never listens itself.
    auto connection = platform::connect_local_socket(socket);
    if (connection.ok()) {
        if (auto handed = hand_over(std::move(*connection), message); !handed.ok()) {
            return std::move(handed).error().context("hand the launch to the running Varnholt Zorla");
        }
        return std::variant<FirstInstance, HandedOver>(HandedOver{});
    }
    // ENOENT (no socket file) and ECONNREFUSED (a file nobody listens on) are the only errors that
    // let this launch become the first. Any other error, such as EACCES, is returned as it is.
    const int why = connection.error().os_code();
    if (why != ENOENT && why != ECONNREFUSED) return std::move(connection).error();
    // A socket file left by a shell that ended: nobody listens on it.
    if (why == ECONNREFUSED) {
        std::error_code removed;
        // The stale path must go before listening, because binding a Unix socket to a path that
        // already exists fails.
        fs::remove(socket, removed);
        if (removed) return Error::os(removed.value()).context("remove " + socket.string());
    }
    auto listening = platform::listen_local_socket(socket);
    if (!listening.ok()) return std::move(listening).error();
    // The function returns only after the socket listens, so a launch waiting on the lock finds
    // the listener once it gets through.
    return std::variant<FirstInstance, HandedOver>(std::make_unique<InstanceListener>(std::move(*listening), socket));
}

}  // namespace zorla::desktop::core
