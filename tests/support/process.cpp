/*
 * Finds this build's programs and the fake harness from folder macros fixed at compile time, and
 * runs a program to its end through Child, piping standard error and adding the given environment
 * entries.
 */
#include "support/process.hpp"

#include "support/child.hpp"

namespace zorla::testing {

std::string program_path(const std::string& name) { return std::string(ZORLA_BIN_DIR) + "/" + name; }

std::string daemon_program() { return program_path("varnholt-zorla-daemon"); }

std::string fake_harness() { return std::string(ZORLA_SOURCE_DIR) + "/tests/fixtures/fake-harness"; }

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& environment) {
    ChildOptions options;
    options.error = ChildStream::pipe();
    for (const auto& [name, value] : environment) options.environment[name] = value;
    Child child(argv, options);
    ProcessResult result;
    // A child that never started keeps exit_code at -1 and reports the spawn failure in err.
    if (!child.started()) {
        result.err = "spawn failed";
        return result;
    }
    ChildOutput output = child.communicate(input);
    result.out = std::move(output.out);
    result.err = std::move(output.err);
    result.exit_code = child.wait_to_end();
    return result;
}

}  // namespace zorla::testing
