#include "support/eventually.hpp"

#include <thread>

namespace zorla::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(k_poll_interval);
    }
    return true;
}

}  // namespace zorla::testing
