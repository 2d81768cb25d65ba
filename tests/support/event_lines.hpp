#pragma once

#include <string>

namespace zorla::testing {

/// A telemetry event's line without its (variable) `"timestamp":"unix-ms:…"`
/// member; the line unchanged when it has none.
std::string without_timestamp(std::string line);

}  // namespace zorla::testing
