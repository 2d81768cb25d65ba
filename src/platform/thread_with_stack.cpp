/*
 * Runs a callable on a pthread with a chosen stack size and joins it before returning. Because of
 * the join, the caller's std::function can be passed by address.
 */
#include "platform/thread_with_stack.hpp"

#include <pthread.h>

namespace zorla::platform {

namespace {

// The trampoline with the signature pthread expects; it calls the std::function passed by address.
void* run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (const int code = pthread_attr_init(&attributes); code != 0) return Error::os(code);
    // A failure here, such as a size below the system minimum, skips creation and is returned
    // below.
    int code = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (code == 0) {
        code = pthread_create(&thread, &attributes, run_work,
                              const_cast<void*>(static_cast<const void*>(&work)));
    }
    // The attributes are destroyed whether or not creation worked; a created thread no longer
    // needs them.
    pthread_attr_destroy(&attributes);
    if (code != 0) return Error::os(code);
    // The join makes the call blocking and keeps `work` alive for the thread's whole run.
    if (const int joined = pthread_join(thread, nullptr); joined != 0) return Error::os(joined);
    return {};
}

}  // namespace zorla::platform
