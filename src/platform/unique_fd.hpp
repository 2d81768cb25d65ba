#pragma once

// Ownership of a file descriptor, and writing all of a text to one.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zorla::platform {

/// Owns one descriptor and closes it when dropped. Every descriptor this
/// program opens (a file, socket, pipe end or copy) goes into one at once,
/// and stays there until it is handed to the I/O runtime.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    /// Closes the descriptor (if any), ignoring a failure of the close.
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    /// Closes the descriptor now and says whether that worked (errno set
    /// when not): a file system may report a failed write only here. Empty
    /// afterwards either way; true when it held nothing.
    bool close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

/// Writes all of `bytes` to `fd`, going on after short writes and
/// interruptions; on a descriptor in non-blocking mode (a standard stream
/// handed over so) it waits until the descriptor takes more. False with
/// errno set on the first failure.
inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace zorla::platform
