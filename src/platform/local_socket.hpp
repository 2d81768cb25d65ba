#pragma once

// Stream sockets in the file system (AF_UNIX) for talk between processes of
// one user: a listener whose socket file only its owner may open, a
// client, and the check of who is on the other end.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// Binds a listening socket at `path` (which must not exist, in a folder
/// only its owner may enter), non-blocking and close-on-exec, with the
/// socket file made 0600. Errors: a path too
/// long for a socket address ("socket path too long"), else the system's
/// error of the step ("socket", "bind <path>", "listen <path>").
Result<UniqueFd> listen_local_socket(const std::filesystem::path& path);

/// Connects to the socket at `path`, blocking, close-on-exec. The error's
/// `os_code()` says why: ENOENT (nothing there), ECONNREFUSED (a socket
/// file without a listener), and so on.
Result<UniqueFd> connect_local_socket(const std::filesystem::path& path);

/// Takes one waiting connection off `listener`; nothing waiting is EAGAIN.
/// The connection is blocking and close-on-exec.
Result<UniqueFd> accept_local_connection(int listener);

/// The user id of the process on the other end of a connected socket, as
/// the kernel recorded it (SO_PEERCRED).
Result<uid_t> local_peer_uid(int connection);

/// Reads from a blocking connection until the peer ends its side, at most
/// `limit` bytes and for at most `timeout` in all. Errors: more than
/// `limit` bytes ("message too long"), the time ran out ("timed out"), or
/// the system's error.
Result<std::string> read_local_message(int connection, std::size_t limit, std::chrono::milliseconds timeout);

/// Writes `bytes` and ends this side of the connection (the peer reads to
/// its end).
Result<void> send_local_message(int connection, std::string_view bytes);

}  // namespace zorla::platform
