/*
 * Strips the telemetry timestamp member so tests can compare event lines exactly.
 */
#include "support/event_lines.hpp"

namespace zorla::testing {

std::string without_timestamp(std::string line) {
    const std::string key = R"("timestamp":"unix-ms:)";
    const auto start = line.find(key);
    if (start == std::string::npos) return line;
    const auto end = line.find('"', start + key.size());
    // Erases from the key's opening quote through the value's closing quote; the neighbouring
    // commas stay.
    return line.erase(start, end + 1 - start);
}

}  // namespace zorla::testing
