#pragma once

namespace zorla::daemon {

/// The whole program `varnholt-zorla-daemon`: picks the process's one role
/// from its command line and runs it. In order:
/// 1. an owned-job supervisor mode, when the first argument names one;
/// 2. `--print-state-dir` as the only argument: prints the state directory
///    the service would use (from VARNHOLT_ZORLA_HOME, VARNHOLT_HOME, HOME,
///    USERPROFILE, as the service resolves it) and a line feed, touching
///    nothing; for scripts that start the daemon;
/// 3. the memory index service, when any argument is `--memory-index`;
/// 4. otherwise the daemon service: builds the runtime, parses the
///    service's options and runs the service until it stops.
/// Returns the process's exit status: 0 after a normal stop or help output,
/// 1 after an error chain printed on standard error, 2 after a usage error.
/// When the daemon service fails it does not return: it prints the chain
/// and ends the process at once with status 1, without waiting for the
/// tasks still running. Call once, from the main thread.
int daemon_main(int argc, char** argv);

}  // namespace zorla::daemon
