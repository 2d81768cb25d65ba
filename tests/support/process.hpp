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

/// The path of a program built into build/bin.
std::string program_path(const std::string& name);

}  // namespace zorla::testing
