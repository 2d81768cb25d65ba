#pragma once

// A library loaded while the program runs rather than linked, for what only
// some runs of a program need.

#include <filesystem>

#include "util/error.hpp"

namespace zorla::platform {

/// Loads the library `file` (its symbols kept to itself) and gives the
/// address of its symbol `name`. The library stays loaded for the life of
/// the process, as a linked one would; loading it again is cheap. Errors:
/// "cannot load <file>: <the loader's text>", "<file> has no <name>".
Result<void*> load_library_symbol(const std::filesystem::path& file, const char* name);

}  // namespace zorla::platform
