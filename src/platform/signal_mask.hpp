#pragma once

// Which signals a thread takes: a program that handles its termination
// signals on threads of its own blocks them in the others.

#include <signal.h>

#include <initializer_list>

namespace zorla::platform {

/// Blocks `signals` in the calling thread (threads it starts afterwards
/// inherit the mask): one that comes stays pending until a thread that
/// takes it (or `sigwait` on the set) does. Gives the set, for such a wait.
sigset_t block_signals_in_this_thread(std::initializer_list<int> signals);

}  // namespace zorla::platform
