// Temporary stand-in until the native launch lands.
#include "daemon/native_launch.hpp"

namespace zorla::daemon {

asio::awaitable<Result<NativeRunOutcome>> launch_native_run(const NativeLaunch&) {
    co_return Error::message("native launch unavailable");
}

}  // namespace zorla::daemon
