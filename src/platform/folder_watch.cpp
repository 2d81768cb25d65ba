/*
 * Follows one folder through an inotify descriptor opened non-blocking, so `drain` reads every
 * queued event and returns as soon as the queue is empty. Each event's mask becomes zero or more
 * calls of the callback with the entry's name. An event that ends the watch or reports lost events
 * sets `m_broken`, and from then on every `drain` returns false at once.
 */
#include "platform/folder_watch.hpp"

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace zorla::platform {

namespace {

constexpr std::uint32_t k_watched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
/// The end of the watch, or changes the kernel could not keep.
constexpr std::uint32_t k_lost = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

}  // namespace

Result<FolderWatch> FolderWatch::open(const std::filesystem::path& folder) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    if (::inotify_add_watch(fd.get(), folder.c_str(), k_watched) < 0) return Error::os(errno);
    return FolderWatch(std::move(fd));
}

bool FolderWatch::drain(const std::function<void(Change, std::string_view)>& changed) {
    if (m_broken) return false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(m_fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            // On a non-blocking descriptor this means the queue is empty, which is the normal end
            // of a drain.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            m_broken = true;
            return false;
        }
        for (ssize_t at = 0; at < count;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            // Each record is the fixed header followed by `len` name bytes, so the next record
            // starts that far past this header.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if ((event.mask & k_lost) != 0) {
                m_broken = true;
                // The rest of this read is dropped; the caller has to list the folder again
                // anyway.
                return false;
            }
            // The name is padded with NULs up to `len`.
            const std::string_view text(name, event.len == 0 ? 0 : ::strnlen(name, event.len));
            // One event may carry several bits, so each kind is tested on its own rather than as
            // alternatives.
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) changed(Change::added, text);
            if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) changed(Change::removed, text);
            // IN_ATTRIB without a name is the folder's own.
            if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0 && !text.empty()) changed(Change::changed, text);
        }
    }
}

}  // namespace zorla::platform
