#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorla::platform {

/// Why a bounded read gave no bytes.
enum class BoundedReadFailure {
    none,
    open_failed,  ///< missing or no access (`os_code` says which)
    not_regular,  ///< a link at the last component, a folder, FIFO, device or socket
    too_large,    ///< larger than the limit before reading
    rejected,     ///< the caller's check of the modification time said no
    grew,         ///< more than the limit arrived while reading
    read_failed,
};

struct BoundedRead {
    std::optional<std::string> bytes;
    BoundedReadFailure failure = BoundedReadFailure::none;
    /// errno of open_failed and read_failed, and of not_regular for a link
    /// (ELOOP) or a folder (EISDIR); 0 otherwise.
    int os_code = 0;
};

/// Accepts or refuses a file by its last modification time, before any of
/// its content is read.
using ModifiedCheck = std::function<bool(std::chrono::system_clock::time_point modified)>;

/// Reads a file that other programs may tamper with, without following a
/// link at its last component and without ever blocking: opens it with
/// O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, checks the open descriptor with
/// fstat (a regular file of at most `limit` bytes, and `check` when given),
/// then reads at most limit + 1 bytes. A link, FIFO, device, socket or
/// folder is refused at once. A file that reports no size (the kernel's
/// `/proc` files) is read as far as the limit lets, and `grew` past it.
BoundedRead read_bounded_file(const std::filesystem::path& path, std::size_t limit,
                              const ModifiedCheck& check = {});

/// `read_bounded_file` into `bytes`, whose memory is kept and reused: a
/// caller that reads several large files in turn gives each the pages the
/// one before it used rather than fresh pages from the system, each of
/// which costs a page fault on first touch. On success `bytes` holds the
/// content and the result's `bytes` stays empty; on failure the content of
/// `bytes` is unspecified.
BoundedRead read_bounded_file_into(const std::filesystem::path& path, std::size_t limit, std::string& bytes,
                                   const ModifiedCheck& check = {});

/// The last `limit` bytes of a file that only grows (a log), opened as
/// `read_bounded_file` opens it: the whole file when it is no larger, else
/// its last `limit` bytes. Reads up to the size the file had
/// when it was opened. Never `too_large`, `grew` or `rejected`.
BoundedRead read_bounded_tail(const std::filesystem::path& path, std::size_t limit);

/// Receives one block of a file; returns false to stop reading.
using BlockReceiver = std::function<bool(std::string_view block)>;

/// Reads a file of any size, opened as `read_bounded_file` opens it, in
/// blocks of at most `block_size` bytes: from its start to wherever it
/// ends while it is read, or (`read_blocks_backwards`) from the size it had
/// when it was opened back to its start, the last block first. Only one
/// block is held at a time, in one buffer that every block reuses. The
/// result carries no bytes; its failure is that of the open or of a read
/// (`open_failed`, `not_regular`, `read_failed`), `none` when every block
/// was given or the receiver stopped.
BoundedRead read_blocks(const std::filesystem::path& path, std::size_t block_size, const BlockReceiver& receive);
BoundedRead read_blocks_backwards(const std::filesystem::path& path, std::size_t block_size,
                                  const BlockReceiver& receive);

}  // namespace zorla::platform
