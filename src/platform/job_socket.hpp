#pragma once

// Local stream sockets in the abstract namespace: the channels between an
// owned job's supervisor, its launcher and anyone asking about the job.
// Abstract names vanish with the last descriptor, so a killed process never
// leaves a stale name behind. Every descriptor here is close-on-exec.

#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// The longest abstract name a socket address can carry (sun_path less the
/// leading NUL).
inline constexpr std::size_t k_abstract_name_limit = 107;

/// Binds a listening stream socket to the abstract `name` (without the
/// leading NUL). A name already bound fails with the system error
/// EADDRINUSE; a name that is empty, too long or holds a NUL with EINVAL.
Result<UniqueFd> listen_abstract(std::string_view name, int backlog);

/// Takes over `fd`, a listening socket that another process bound to the
/// abstract `name` and handed down, after checking that it is exactly that:
/// a local stream socket, listening, bound to `name`. Anything else fails
/// with EBADF (not an open descriptor) or EINVAL; the descriptor is then
/// left as it was. The adopted descriptor is made close-on-exec.
Result<UniqueFd> adopt_abstract_listener(int fd, std::string_view name);

/// Connects to the abstract `name`. Nobody listening is ECONNREFUSED.
Result<UniqueFd> connect_abstract(std::string_view name);

/// Waits for one client on `listener`.
Result<UniqueFd> accept_client(int listener);

/// Who is on the other end of a connected local socket, as the kernel saw
/// it when the connection was made.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
Result<PeerCredentials> peer_credentials(int socket);

/// Writes all of `bytes` (a socket write never raises SIGPIPE).
Result<void> send_all(int socket, std::string_view bytes);

/// Reads until `size` bytes arrived; the stream ending first fails with
/// "failed to fill whole buffer".
Result<void> receive_exact(int socket, void* buffer, std::size_t size);

/// Gives blocking reads on `socket` a time-out.
Result<void> set_receive_timeout(int socket, std::uint32_t milliseconds);

}  // namespace zorla::platform
