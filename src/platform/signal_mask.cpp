#include "platform/signal_mask.hpp"

#include <pthread.h>

namespace zorla::platform {

sigset_t block_signals_in_this_thread(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    // Fails only for an invalid `how`: nothing to report.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

}  // namespace zorla::platform
