#pragma once

// The native launch of one run: its agent harness runs as a tree of
// processes inside an owned job, watched every 250 ms, and the job is
// proven empty before the run settles.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "state/drain.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::daemon::runs {

/// How a launched run ended: "completed", "failed" or "interrupted", and the
/// launcher's exit code.
struct NativeRunOutcome {
    std::string status;
    std::int32_t exit_code = 0;
    /// False when `NativeLaunch::admit` refused the run: nothing was
    /// prepared or started, and `status` and `exit_code` say nothing.
    bool began = true;
};

/// What the run task lends the launch for its whole length.
struct NativeLaunch {
    /// The daemon's own state layout.
    const state::StateLayout& layout;
    const state::OwnershipContext& ownership;
    std::string run_id;
    std::optional<std::string> workspace;
    /// "claude", "codex" or "varnholt".
    std::string harness;
    /// Program first.
    std::vector<std::string> command;
    std::filesystem::path log_path;
    std::string instance_id;
    /// The drain state behind the run's active-work slot.
    state::NativeDrainState& drain;
    /// The pool for blocking work (file and process checks).
    asio::thread_pool::executor_type blocking;
    /// When set, run on the pool at the start of the launch's first trip
    /// there, before anything of the launch: the caller's last check and
    /// records before the run goes on, without a trip of their own. False
    /// ends the launch at once with `began` false.
    std::function<bool()> admit = {};
};

/// Runs the harness under an owned job and settles it. Never blocks a
/// scheduler thread. On an error the job is still emptied (the supervisor
/// does it when its standard input closes), and any doubt about the run's
/// processes leaves `drain` cleanup-unconfirmed.
asio::awaitable<Result<NativeRunOutcome>> launch_native_run(const NativeLaunch& launch);

}  // namespace zorla::daemon::runs
