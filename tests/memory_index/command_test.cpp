/*
 * Checks how memory_index_args_from_matches turns a command line, with INDEX_DIR and MEMORY_INDEX
 * as fallbacks, into parsed options, a help request or a usage error. It also checks that
 * memory_index_usage_text prints the expected help. The parse helper adds a program name and
 * reduces each outcome to one comparable string, so each table row gives only the arguments and
 * the expected summary. Each test first sets or clears both variables through ScopedEnv, because
 * the parser reads them whenever an option is absent.
 */
#include "memory_index/command.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace zorla::memory_index {
namespace {

using testing::ScopedEnv;

// Folds an outcome into one string. A parsed outcome gives "flag" or "no flag" plus the directory,
// and a help request gives "help". A usage error gives only the first line of its text, so the
// rows do not depend on the usage lines that follow it.
std::string parse(const std::vector<std::string>& arguments) {
    // The parser treats argv[0] as the program name, so the arguments under test start at index 1.
    std::vector<std::string> argv = {"varnholt-zorla-daemon"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const MemoryIndexArgsOutcome outcome = memory_index_args_from_matches(argv);
    switch (outcome.kind) {
    case MemoryIndexArgsOutcome::Kind::parsed:
        return std::string(outcome.args.memory_index ? "flag" : "no flag") + ", " + outcome.args.index_dir;
    case MemoryIndexArgsOutcome::Kind::help:
        return "help";
    case MemoryIndexArgsOutcome::Kind::usage_error:
        return outcome.text.substr(0, outcome.text.find('\n'));
    }
    // Reached only if kind holds a value outside the three enumerators; the empty string then
    // fails any row's comparison.
    return {};
}

TEST(MemoryIndexArgs, ParsesTheTwoOptions) {
    // Both variables are removed for the whole test so the table sees only the command line. A set
    // INDEX_DIR would satisfy the rows that expect the missing-argument error.
    ScopedEnv no_dir("INDEX_DIR", std::nullopt);
    ScopedEnv no_flag("MEMORY_INDEX", std::nullopt);
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // The rows cover both value spellings, a value of "-", missing and repeated options, a value
    // given to the bare flag, unknown options, positional words, and help. Help wins even beside
    // an unknown option such as --bogus.
    const Case cases[] = {
        {{"--memory-index", "--index-dir", "d"}, "flag, d"},
        {{"--index-dir=rel/dir", "--memory-index"}, "flag, rel/dir"},
        {{"--index-dir", "--memory-index"}, "error: a value is required for '--index-dir <INDEX_DIR>' but none was supplied"},
        {{"--memory-index", "--index-dir", "-"}, "flag, -"},
        {{"--memory-index"}, "error: the following required argument was not provided: index_dir"},
        {{"--memory-index", "--index-dir"}, "error: a value is required for '--index-dir <INDEX_DIR>' but none was supplied"},
        {{"--memory-index", "--memory-index", "--index-dir", "d"},
         "error: the argument '--memory-index' cannot be used multiple times"},
        {{"--memory-index", "--index-dir", "a", "--index-dir", "b"},
         "error: the argument '--index-dir <INDEX_DIR>' cannot be used multiple times"},
        {{"--memory-index=yes", "--index-dir", "d"},
         "error: unexpected value 'yes' for '--memory-index' found; no more were expected"},
        {{"--memory-index", "--index-dir", "d", "--port", "1"}, "error: unexpected argument '--port' found"},
        {{"--memory-index", "--index-dir", "d", "extra"}, "error: unexpected argument 'extra' found"},
        {{"--memory-index", "-h"}, "help"},
        {{"--help", "--bogus"}, "help"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The table has no row names, so a failing row is identified by its joined arguments.
        for (const auto& argument : c.arguments) joined += argument + " ";
        EXPECT_EQ(parse(c.arguments), c.expected) << joined;
    }
}

// Environment values fill options that the command line omits, and a command-line value takes
// precedence over them.
TEST(MemoryIndexArgs, FallsBackToTheEnvironment) {
    {
        ScopedEnv dir("INDEX_DIR", "/from/env");
        ScopedEnv flag("MEMORY_INDEX", "true");
        EXPECT_EQ(parse({}), "flag, /from/env");
        EXPECT_EQ(parse({"--index-dir", "cli"}), "flag, cli");
    }
    {
        // An empty INDEX_DIR counts as not supplied, so --index-dir is still required.
        // MEMORY_INDEX=0 reads as false.
        ScopedEnv dir("INDEX_DIR", "");
        ScopedEnv flag("MEMORY_INDEX", "0");
        EXPECT_EQ(parse({"--index-dir", "d"}), "no flag, d");
        EXPECT_EQ(parse({"--memory-index"}), "error: the following required argument was not provided: index_dir");
    }
    {
        // A MEMORY_INDEX value that is not recognised as a boolean is a usage error, even when the
        // command line is otherwise complete.
        ScopedEnv flag("MEMORY_INDEX", "maybe");
        EXPECT_EQ(parse({"--index-dir", "d"}), "error: invalid value 'maybe' for '--memory-index'");
    }
}

TEST(MemoryIndexArgs, HelpNamesTheOptions) {
    // Each option is listed with its environment variable. The exact string guards both the
    // wording and the column alignment.
    EXPECT_EQ(memory_index_usage_text(),
              "Zorla private local memory index pipe\n\n"
              "Usage: varnholt-zorla-daemon [OPTIONS] --index-dir <INDEX_DIR>\n\n"
              "Options:\n"
              "      --memory-index           [env: MEMORY_INDEX=]\n"
              "      --index-dir <INDEX_DIR>  [env: INDEX_DIR=]\n"
              "  -h, --help                   Print help\n");
}

}  // namespace
}  // namespace zorla::memory_index
