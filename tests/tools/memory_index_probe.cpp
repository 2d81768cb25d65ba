// memory-index-probe [ARGS...]: runs the daemon program's memory index
// role with this program's command line, exactly as the daemon's entry
// does once it has seen `--memory-index`, and exits with its status. A
// test tool, not installed.

#include <string>
#include <vector>

#include "memory_index/command.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return zorla::memory_index::memory_index_main(arguments);
}
