#pragma once

namespace zorla::analytics {

/// The whole program `varnholt-zorla-analytics`: parses its command line,
/// builds the runtime and runs the service until `POST /stop`, SIGTERM or
/// SIGINT, which stop it alike. Returns the exit status: 0 after an orderly
/// stop or the help text, 2 after a usage error. When the service fails it
/// prints the error chain on standard error and ends the process at once
/// with status 1; when the runtime cannot be built it prints "Failed
/// building the Runtime" and the cause and aborts. Call once, from the main
/// thread.
int analytics_main(int argc, char** argv);

}  // namespace zorla::analytics
