/*
 * Parses the memory index role's command line and runs its service. memory_index_args_from_matches
 * scans the arguments left to right and returns at the first help flag or usage error. It then
 * fills gaps from the INDEX_DIR and MEMORY_INDEX environment variables. memory_index_main turns
 * that outcome into output text and an exit status, or starts the service. The help and error
 * texts share the program name and option label constants.
 */
#include "memory_index/command.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "memory_index/service.hpp"

namespace zorla::memory_index {

namespace {

constexpr std::string_view k_program = "varnholt-zorla-daemon";
constexpr std::string_view k_about = "Zorla private local memory index pipe";
constexpr std::string_view k_index_dir_label = "--index-dir <INDEX_DIR>";

MemoryIndexArgsOutcome usage_error(const std::string& message) {
    MemoryIndexArgsOutcome outcome;
    outcome.kind = MemoryIndexArgsOutcome::Kind::usage_error;
    outcome.text = "error: " + message + "\n\nUsage: " + std::string(k_program) + " --memory-index " +
                   std::string(k_index_dir_label) + "\n\nFor more information, try '--help'.\n";
    return outcome;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one set to the empty string are both treated as absent, so INDEX_DIR=
    // does not satisfy the required directory.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

/// A flag's value from the environment, as the parser reads booleans.
std::optional<bool> flag_value(std::string_view text) {
    // Matching is exact and case-sensitive, so Yes or TRUE are not recognised and yield nullopt.
    for (const char* yes : {"y", "yes", "t", "true", "on", "1"}) {
        if (text == yes) return true;
    }
    for (const char* no : {"n", "no", "f", "false", "off", "0"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

void write_to(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

std::string memory_index_usage_text() {
    return std::string(k_about) + "\n\nUsage: " + std::string(k_program) + " [OPTIONS] " +
           std::string(k_index_dir_label) +
           "\n\nOptions:\n"
           "      --memory-index           [env: MEMORY_INDEX=]\n"
           "      --index-dir <INDEX_DIR>  [env: INDEX_DIR=]\n"
           "  -h, --help                   Print help\n";
}

MemoryIndexArgsOutcome memory_index_args_from_matches(const std::vector<std::string>& argv) {
    MemoryIndexArgsOutcome outcome;
    bool flag_given = false;
    std::optional<std::string> index_dir;
    // Index 0 is the program path and is skipped. The first decisive argument wins, so x --help
    // reports x as unexpected instead of printing help.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            MemoryIndexArgsOutcome help;
            help.kind = MemoryIndexArgsOutcome::Kind::help;
            help.text = memory_index_usage_text();
            return help;
        }
        if (argument == "--memory-index") {
            if (flag_given) return usage_error("the argument '--memory-index' cannot be used multiple times");
            flag_given = true;
            continue;
        }
        if (argument.starts_with("--memory-index=")) {
            // 15 is the length of --memory-index=, so --memory-index=yes reports the value yes.
            return usage_error("unexpected value '" + argument.substr(15) +
                               "' for '--memory-index' found; no more were expected");
        }
        if (argument == "--index-dir" || argument.starts_with("--index-dir=")) {
            if (index_dir) {
                return usage_error("the argument '" + std::string(k_index_dir_label) +
                                   "' cannot be used multiple times");
            }
            // Only the --index-dir= form is longer than 11 characters, and substr(12) drops that
            // prefix: --index-dir=/tmp/a gives /tmp/a, and --index-dir= gives an empty path. In
            // the separate form, a next argument of just - is still taken as the value.
            if (argument.size() > 11) {
                index_dir = argument.substr(12);
            } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
                // An option after `--index-dir` means its value is
                // missing, not a folder named like an option.
                index_dir = argv[++i];
            } else {
                return usage_error("a value is required for '" + std::string(k_index_dir_label) +
                                   "' but none was supplied");
            }
            continue;
        }
        return usage_error("unexpected argument '" + argument + "' found");
    }
    // The command line takes precedence; INDEX_DIR is read only when no --index-dir was given.
    if (!index_dir) index_dir = environment("INDEX_DIR");
    if (!index_dir) return usage_error("the following required argument was not provided: index_dir");
    outcome.args.index_dir = *index_dir;
    // MEMORY_INDEX is consulted only when the flag is absent, and an unrecognised value there is a
    // usage error rather than being ignored.
    if (flag_given) {
        outcome.args.memory_index = true;
    } else if (const auto text = environment("MEMORY_INDEX")) {
        const auto value = flag_value(*text);
        if (!value) return usage_error("invalid value '" + *text + "' for '--memory-index'");
        outcome.args.memory_index = *value;
    }
    return outcome;
}

int memory_index_main(const std::vector<std::string>& argv) {
    const MemoryIndexArgsOutcome parsed = memory_index_args_from_matches(argv);
    switch (parsed.kind) {
    case MemoryIndexArgsOutcome::Kind::help:
        write_to(stdout, parsed.text);
        return 0;
    case MemoryIndexArgsOutcome::Kind::usage_error:
        write_to(stderr, parsed.text);
        return 2;
    case MemoryIndexArgsOutcome::Kind::parsed:
        break;
    }
    // This is set only after parsing, so help and usage text are written before the disposition
    // changes.
    std::signal(SIGPIPE, SIG_IGN);
    auto served = run_memory_index_service(parsed.args.index_dir);
    if (!served.ok()) {
        write_to(stderr, "memory index: " + served.error().to_string() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace zorla::memory_index
