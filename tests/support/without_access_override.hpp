#pragma once

// File permissions that bind a test as they bind any user, also when the
// tests run as root (as CI does): a folder the test may not read stays
// unreadable to the code under test.

#include <functional>

namespace zorla::testing {

/// Runs `work` on a thread of its own whose effective capabilities are all
/// dropped, so that root's override of file permissions (reading, writing
/// or searching any file, acting as any file's owner) is gone for that
/// thread; the caller's thread keeps what it has. Capabilities belong to a
/// thread on Linux, so nothing else in the process changes. For anyone but
/// root this changes nothing. Returns the operating system's error number
/// when the capabilities could not be dropped (then `work` did not run),
/// otherwise 0.
int run_without_access_override(const std::function<void()>& work);

}  // namespace zorla::testing
