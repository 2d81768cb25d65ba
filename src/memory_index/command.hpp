#pragma once

// The command line of the daemon program's memory index role
// (`varnholt-zorla-daemon --memory-index --index-dir <dir>`) and the role's
// entry, which the daemon's entry calls when an argument is exactly
// `--memory-index`.

#include <string>
#include <vector>

namespace zorla::memory_index {

/// The role's two options.
struct MemoryIndexArgs {
    /// `--memory-index`, else the environment's `MEMORY_INDEX`.
    bool memory_index = false;
    /// `--index-dir <INDEX_DIR>`, else the environment's `INDEX_DIR`;
    /// required. A relative path is taken against the current directory.
    std::string index_dir;
};

/// What parsing the command line came to.
struct MemoryIndexArgsOutcome {
    enum class Kind { parsed, help, usage_error };
    Kind kind = Kind::parsed;
    MemoryIndexArgs args;
    /// The help text (for standard output) or the error text (for standard
    /// error), each ending with a line feed.
    std::string text;
};

/// Parses the whole command line (`argv[0]` is the program path): only
/// `--memory-index`, `--index-dir <INDEX_DIR>` (or `--index-dir=<dir>`) and
/// `-h`/`--help`, with the environment fallbacks. Reads the environment.
MemoryIndexArgsOutcome memory_index_args_from_matches(const std::vector<std::string>& argv);

/// The help text of the role's command.
std::string memory_index_usage_text();

/// The role's entry: parses `argv`, runs the service on the calling thread
/// and returns the process's exit status: 0 at the end of input or for
/// help, 2 for a usage error (text on standard error), 1 when the service
/// fails ("memory index: " and the error chain on standard error). Ignores
/// SIGPIPE for the process, so that a closed reader surfaces as a write
/// error instead of killing it.
int memory_index_main(const std::vector<std::string>& argv);

}  // namespace zorla::memory_index
