#pragma once

// The spine of `zorla`: parse the command line, resolve the state
// directory, prepare it, merge the configuration, record the launcher
// event and run exactly one subcommand.

#include "cli/command_line.hpp"
#include "cli/command_output.hpp"
#include "cli/start_sequence.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// Appends "launcher.<label>" to `telemetry.jsonl` unless the telemetry
/// policy is off.
Result<void> record_launcher_event(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                   std::string_view label);

/// Creates the state folders (a failure names the state directory and how
/// to choose another), loads the configuration with the command line's
/// layer, records the launcher event (its outcome changes nothing) and runs
/// the subcommand (`open` when none was given). `stop`, `status` and
/// `doctor` go on without a `config.json` that cannot be read or parsed,
/// after one line on standard error that says so, and then record the
/// launcher event only when the administrator's file, the environment or
/// the command line chose a telemetry policy that allows it; the other
/// commands fail with its error. The commands that start or stop services
/// (`start`, `open`, `restart`, `stop`, `analytics-start`, `analytics-stop`,
/// `serve`, `serve-stop`) run under the state directory's start lock.
Result<CommandOutput> dispatch_cli_command(const state::StateLayout& layout, const ZorlaCli& cli, StartTray allow_tray);

/// The whole program: prints the output or the error chain and gives the
/// exit status (2 for a usage error).
int run_cli_main(int argc, char** argv);

}  // namespace zorla::cli
