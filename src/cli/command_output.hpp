#pragma once

// What a subcommand of `zorla` (and the desktop shell's start routine)
// returns when it ran to its end: texts for the two standard streams and
// the exit status.

#include <string>

#include "json/writer.hpp"

namespace zorla::cli {

struct CommandOutput {
    /// Written unchanged to standard output when not empty.
    std::string stdout_text;
    /// Written unchanged to standard error when not empty.
    std::string stderr_text;
    int exit_code = 0;

    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

/// The text on standard output, exit status 0.
CommandOutput command_output_from_text(std::string text);

/// A generic value as pretty JSON (every object's keys in byte order) and
/// one line feed, exit status 0.
CommandOutput value_to_pretty_json(const json::Value& value);

/// Already written pretty JSON of a record and one line feed, exit status 0.
CommandOutput pretty_record_output(std::string pretty_json);

/// Appends the step's texts (standard output, then standard error) to
/// `gathered` and takes over its exit status when it is not 0: how a
/// sequence of steps builds one output on standard output.
void append_step_output(CommandOutput& gathered, const CommandOutput& step);

}  // namespace zorla::cli
