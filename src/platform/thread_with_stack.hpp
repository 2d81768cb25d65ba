#pragma once

#include <cstddef>
#include <functional>

#include "util/error.hpp"

namespace zorla::platform {

/// Runs `work` on a new thread whose stack is `stack_bytes` long and waits
/// until it returns. Fails with the operating system's error only when the
/// thread cannot be made; `work` has then not run. `work` must not throw.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace zorla::platform
