#pragma once

// One start, stop or restart of the local services at a time per state
// directory. `zorla` and the desktop shell hold this lock for the whole
// sequence (port planning, every start and its readiness wait), so that a
// second caller waits for the first and then finds its services running
// instead of starting services of its own beside them.

#include <chrono>

#include "platform/unique_fd.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The held lock; released when the value goes (or the process ends).
class StartLock {
public:
    explicit StartLock(platform::UniqueFd fd) : m_fd(std::move(fd)) {}

private:
    platform::UniqueFd m_fd;
};

/// How long a caller waits for another's sequence: four readiness windows,
/// enough for a start that waits out the daemon's, the analytics service's
/// and the web bridge's window in turn.
std::chrono::milliseconds start_lock_wait();

/// Creates the state folders when missing and takes the state directory's
/// start lock (`start_lock_file`), waiting for another holder at most
/// `start_lock_wait()`. Errors: "Another zorla start, stop or restart is
/// still running for the state directory <root>; try again once it has
/// finished" when it stays held; the error of creating the folders or the
/// lock file ("open <lock file>") under `state_directory_error`.
Result<StartLock> take_start_lock(const state::StateLayout& layout);

/// `cause`, an error of creating or writing the state directory's own
/// folders and files, wrapped in the context that names the state directory
/// and how to choose another: "cannot use the state directory <root> (set
/// VARNHOLT_ZORLA_HOME to a writable folder to choose another)".
Error state_directory_error(const state::StateLayout& layout, Error cause);

}  // namespace zorla::cli
