// Temporary stand-ins until process control lands.
#include "platform/process.hpp"

namespace zorla::platform {

bool process_is_running(std::uint32_t) { return false; }
bool kill_process_tree(std::uint32_t) { return false; }

}  // namespace zorla::platform
