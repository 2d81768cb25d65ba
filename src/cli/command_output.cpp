/*
 * Builds the results a subcommand returns: plain text, or pretty JSON ending in one line feed. It
 * also folds the results of several steps into one output on standard output.
 */
#include "cli/command_output.hpp"

#include <utility>

#include "json/record.hpp"

namespace zorla::cli {

CommandOutput command_output_from_text(std::string text) { return CommandOutput{std::move(text), {}, 0}; }

CommandOutput value_to_pretty_json(const json::Value& value) {
    return pretty_record_output(json::to_text(value, json::Style::pretty));
}

CommandOutput pretty_record_output(std::string pretty_json) {
    pretty_json += '\n';
    return CommandOutput{std::move(pretty_json), {}, 0};
}

// Both streams of the step land in stdout_text. A later step's nonzero status replaces an earlier
// one, and a step that ends with 0 never resets it.
void append_step_output(CommandOutput& gathered, const CommandOutput& step) {
    gathered.stdout_text += step.stdout_text;
    gathered.stdout_text += step.stderr_text;
    if (step.exit_code != 0) gathered.exit_code = step.exit_code;
}

}  // namespace zorla::cli
