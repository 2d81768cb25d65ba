#pragma once

#include <map>
#include <string>
#include <vector>

namespace zorla::testing {

struct ProcessResult {
    int exit_code = -1;  ///< the exit status, or 128 + signal when killed
    std::string out;
    std::string err;
};

/// Runs a program to its end with `input` on its standard input and both
/// output streams captured. `environment` entries are added to (or replace
/// those of) the test's own environment.
ProcessResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::map<std::string, std::string>& environment = {});

/// The path of a program of this build (in the build's program folder).
std::string program_path(const std::string& name);

/// The daemon program of this build.
std::string daemon_program();

/// The scripted stand-in for an agent harness (tests/fixtures/fake-harness).
std::string fake_harness();

}  // namespace zorla::testing
