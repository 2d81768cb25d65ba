#pragma once

#include <string>
#include <vector>

#include "records/config_layer.hpp"

namespace zorla::daemon {

/// The fifteen settings of the service role's command line; the same
/// settings as a configuration layer, handed whole to the configuration
/// loader as its last, strongest layer.
using DaemonArgs = records::PartialZorlaConfig;

/// What parsing the command line came to.
struct ArgsOutcome {
    enum class Kind { parsed, help, usage_error };
    Kind kind = Kind::parsed;
    DaemonArgs args;
    /// The usage text (help, for standard output) or the error text (usage
    /// error, for standard error), each ending with a line feed.
    std::string text;
};

/// Parses the whole command line (`argv[0]` is the program path) against
/// the fifteen long options, each taking one value (`--port 1` or
/// `--port=1`), plus `-h`/`--help`. `program` names the command in texts.
ArgsOutcome parse_service_args(const std::vector<std::string>& argv, const std::string& program,
                               const std::string& about);

/// The help text of a command with the fifteen options.
std::string service_usage_text(const std::string& program, const std::string& about);

/// `parse_service_args` for "varnholt-zorla-daemon".
ArgsOutcome daemon_args_from_matches(const std::vector<std::string>& argv);

}  // namespace zorla::daemon
