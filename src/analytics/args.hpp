#pragma once

// The command line of `varnholt-zorla-analytics`: `--host` (environment
// `HOST`, default 127.0.0.1) and `--port` (environment `PORT`, required).

#include <cstdint>
#include <string>
#include <vector>

namespace zorla::analytics {

struct AnalyticsArgs {
    /// The host text as given; checked when the service binds.
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
};

/// What parsing the command line came to.
struct AnalyticsArgsOutcome {
    enum class Kind { parsed, help, usage_error };
    Kind kind = Kind::parsed;
    AnalyticsArgs args;
    /// The help text (for standard output) or the error text (for standard
    /// error), each ending with a line feed.
    std::string text;
};

/// Parses the whole command line (`argv[0]` is the program path): `--host
/// <HOST>`, `--port <PORT>` (also `--name=value`), `-h`/`--help`. A value
/// on the command line wins over the environment's `HOST` / `PORT` (an
/// empty variable counts as unset), which wins over the default. A port is
/// a decimal from 0 to 65535. Shells and containers often set `HOST` for
/// their own use (to 0.0.0.0, say): a `HOST` that names an IP address other
/// than a loopback one is refused as a usage error, so that the service
/// never serves the user's data on the network unless `--host` asks for
/// it. Reads the environment.
AnalyticsArgsOutcome analytics_args_from_matches(const std::vector<std::string>& argv);

/// The help text.
std::string analytics_usage_text();

}  // namespace zorla::analytics
