#pragma once

// What tests check of a file beyond its bytes: its permission bits and its
// modification time.

#include <chrono>
#include <filesystem>

#include <sys/types.h>

namespace zorla::testing {

/// The permission bits (07777) of `path` itself, a link not followed; 0,
/// and a test failure, when it cannot be looked at.
mode_t mode_of(const std::filesystem::path& path);

/// Sets the modification time of `path` (its access time stays); a test
/// failure when it cannot.
void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when);

/// Dates the modification of `path` `age` into the past (a negative age
/// lies in the future).
void set_age(const std::filesystem::path& path, std::chrono::system_clock::duration age);

}  // namespace zorla::testing
