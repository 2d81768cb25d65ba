// zorla: starts, finds, queries and stops the local services.

#include <csignal>

#include "cli/dispatch.hpp"

int main(int argc, char** argv) {
    // A service that closed its connection must not end the tool.
    std::signal(SIGPIPE, SIG_IGN);
    return zorla::cli::run_cli_main(argc, argv);
}
