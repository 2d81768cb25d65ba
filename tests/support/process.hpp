#pragma once

#include <sys/types.h>

#include <filesystem>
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

/// Starts `argv` (searched on the PATH when it has no '/') in the
/// background with exactly `environment` ("NAME=value" texts), the null
/// device as standard input and standard output and error written to the
/// two files (truncated), with default signal dispositions and an empty
/// signal mask. The pid, or -1 after a test failure was reported.
pid_t spawn_with_output_files(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                              const std::filesystem::path& out, const std::filesystem::path& err);

/// The path of a program built into build/bin.
std::string program_path(const std::string& name);

}  // namespace zorla::testing
