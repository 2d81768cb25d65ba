/*
 * Checks the launcher's argument parser through a thin wrapper that fixes the program name. A
 * successful parse yields a ZorlaCli holding global overrides and an optional command. Usage
 * errors and help requests yield a ParseExit carrying the text, the exit status and whether it
 * goes to standard error. The expectations pin exact wording, option names, defaults and help
 * layout, and compare help output with zorla_help_text, so a change to any of these must be
 * mirrored here.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

namespace zorla::cli {
namespace {

// Fixes the program name to "zorla", so every expected usage line below begins "Usage: zorla".
std::variant<ZorlaCli, ParseExit> parse(std::vector<std::string> arguments) {
    return parse_zorla_arguments("zorla", arguments);
}

// Returns the parsed command line, or a default ZorlaCli after a non-fatal failure, so the test
// keeps running and its later comparisons fail visibly instead of std::get throwing.
ZorlaCli parsed(std::vector<std::string> arguments) {
    auto result = parse(std::move(arguments));
    // The streamed text is only evaluated when the check fails, so std::get<ParseExit> runs only
    // when the parse really produced an exit.
    EXPECT_TRUE(std::holds_alternative<ZorlaCli>(result)) << std::get<ParseExit>(result).text;
    return std::holds_alternative<ZorlaCli>(result) ? std::get<ZorlaCli>(result) : ZorlaCli{};
}

TEST(CommandLine, GlobalOptionsOnEitherSideAndTheValueAfterTheSubcommandWins) {
    // Global options parse the same before the subcommand or after it, whether written as two
    // words or with "=".
    EXPECT_EQ(parsed({"--port", "5", "status"}), parsed({"status", "--port=5"}));
    // A global option given once on each side of the subcommand is allowed, and the later value
    // wins (6). Repeating it on the same side is a usage error, as a case further down shows.
    EXPECT_EQ(parsed({"--port", "5", "status", "--port", "6"}).overrides.port, 6);
    // An empty string counts as a supplied host value, not a missing one.
    EXPECT_EQ(parsed({"--host", "", "status"}).overrides.host, "");
    // No arguments at all is a valid parse with no command.
    EXPECT_FALSE(parsed({}).command.has_value());
    // Port 0 is in range, and the fixed port accepts 65535, the top of 0..=65535.
    EXPECT_EQ(parsed({"--port=0", "--fixed-port", "65535"}).overrides.fixed_port, 65535);
}

TEST(CommandLine, OwnOptionsAndTheirDefaults) {
    const ZorlaCli serve = parsed({"serve"});
    ASSERT_TRUE(serve.command);
    // Defaults for serve: web port 19821, dev off and no server path.
    EXPECT_EQ(serve.command->web_port, 19821);
    EXPECT_FALSE(serve.command->dev);
    EXPECT_FALSE(serve.command->server_path);
    const ZorlaCli dev = parsed({"serve", "--dev", "--web-port", "19830"});
    EXPECT_TRUE(dev.command->dev);
    EXPECT_EQ(dev.command->web_port, 19830);
    EXPECT_EQ(parsed({"analytics-status"}).command->analytics_port, 19823);
    // The bridge value is stored exactly as given; the loopback-only rule is enforced at dispatch,
    // not by the parser.
    EXPECT_EQ(parsed({"mcp", "--bridge", "not checked here"}).command->bridge, "not checked here");
}

// One rejected command line, with the problem text and the usage line the message must contain.
struct UsageCase {
    std::vector<std::string> arguments;
    std::string problem;
    std::string usage;
};

TEST(CommandLine, UsageErrorsWithTheirTextsAndStatusTwo) {
    const std::string top = "Usage: zorla [OPTIONS] [COMMAND]";
    // Version flags are not offered. Subcommand names are case-sensitive. A following option is
    // not taken as a value, so "--host --port 1" reports --host as missing its value. Out-of-range
    // and non-numeric ports each get their own reason. The usage line names the subcommand only
    // once the error arises after it.
    const std::vector<UsageCase> cases{
        {{"--bogus"}, "unexpected argument '--bogus' found", top},
        {{"--version"}, "unexpected argument '--version' found", top},
        {{"-V"}, "unexpected argument '-V' found", top},
        {{"Status"}, "unrecognized subcommand 'Status'", top},
        {{"status", "extra"}, "unexpected argument 'extra' found", "Usage: zorla status [OPTIONS]"},
        {{"--port"}, "a value is required for '--port <PORT>' but none was supplied", top},
        {{"--host", "--port", "1"}, "a value is required for '--host <HOST>' but none was supplied", top},
        {{"--port", "x1"}, "invalid value 'x1' for '--port <PORT>': invalid digit found in string", top},
        {{"--port="}, "invalid value '' for '--port <PORT>': cannot parse integer from empty string", top},
        {{"--port", "99999999999999999999"},
         "invalid value '99999999999999999999' for '--port <PORT>': number too large to fit in target type", top},
        {{"--port=-99999999999999999999"},
         "invalid value '-99999999999999999999' for '--port <PORT>': number too small to fit in target type", top},
        {{"--port", "65536"}, "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535", top},
        {{"--port=-1"}, "invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535", top},
        {{"--fixed-port", "true"}, "invalid value 'true' for '--fixed-port <FIXED_PORT>': invalid digit found in string",
         top},
        {{"--port", "1", "--port", "2", "status"}, "the argument '--port <PORT>' cannot be used multiple times", top},
        {{"serve", "--dev=true"}, "unexpected value 'true' for '--dev' found; no more were expected",
         "Usage: zorla serve [OPTIONS]"},
        {{"--web-port", "1", "serve"}, "unexpected argument '--web-port' found", top},
        {{"status", "--web-port", "1"}, "unexpected argument '--web-port' found", "Usage: zorla status [OPTIONS]"},
    };
    for (const auto& c : cases) {
        auto result = parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << c.problem;
        const ParseExit& exit = std::get<ParseExit>(result);
        EXPECT_EQ(exit.exit_code, 2);
        EXPECT_TRUE(exit.to_standard_error);
        // Every usage error has the same layout: "error: ", the problem, a blank line, the usage
        // line, a blank line and the help hint.
        EXPECT_EQ(exit.text, "error: " + c.problem + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n");
    }
}

TEST(CommandLine, HelpAtEitherLevel) {
    // A help request wins anywhere, even after global options and before an unknown one, and
    // prints the top help to standard output with status 0.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-h"}, {"help"}, {"--port", "1", "--help", "--bogus"}}) {
        auto result = parse(arguments);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
        EXPECT_EQ(std::get<ParseExit>(result).exit_code, 0);
        EXPECT_FALSE(std::get<ParseExit>(result).to_standard_error);
        EXPECT_EQ(std::get<ParseExit>(result).text, zorla_help_text("zorla", std::nullopt));
    }
    // "help <command>" and "<command> --help" both give that subcommand's own help.
    auto mcp = parse({"help", "mcp"});
    EXPECT_EQ(std::get<ParseExit>(mcp).text, zorla_help_text("zorla", CommandKind::mcp));
    EXPECT_EQ(std::get<ParseExit>(parse({"status", "--help"})).text, zorla_help_text("zorla", CommandKind::status));
}

TEST(CommandLine, HelpTexts) {
    const std::string top = zorla_help_text("zorla", std::nullopt);
    // Top help opens with the description, the usage line and the command list, in that order.
    EXPECT_TRUE(top.starts_with("Standalone Varnholt Zorla runtime launcher\n\nUsage: zorla [OPTIONS] [COMMAND]\n\n"
                                "Commands:\n  start\n  login             Sign in to the Varnholt account with the browser "
                                "device flow\n"));
    // The help command closes the command list and the options section follows directly.
    EXPECT_NE(top.find("  help              Print this message or the help of the given subcommand(s)\n\nOptions:\n"
                       "      --host <HOST>\n"),
              std::string::npos);
    EXPECT_TRUE(top.ends_with("      --plan-state <PLAN_STATE>\n  -h, --help                                             "
                              "Print help\n"));
    const std::string mcp = zorla_help_text("zorla", CommandKind::mcp);
    EXPECT_TRUE(mcp.starts_with("Run the MCP control plane over stdio for Claude Desktop, Cursor or another MCP client "
                                "(ADR-0109). Talks to the local bridge only\n\nUsage: zorla mcp [OPTIONS]\n\nOptions:\n"
                                "      --bridge <BRIDGE>                                  Bridge origin. Defaults to "
                                "http://<host>:<web-port>; loopback only\n      --web-port <WEB_PORT>                  "
                                "            [default: 19821]\n"));
}

TEST(CommandLine, SubcommandNames) {
    // "help" is accepted by the parser but is not counted as a subcommand name here, and names
    // match case-sensitively.
    EXPECT_TRUE(is_zorla_subcommand_name("serve-status"));
    EXPECT_FALSE(is_zorla_subcommand_name("help"));
    EXPECT_FALSE(is_zorla_subcommand_name("Status"));
    EXPECT_EQ(subcommand_label(CommandKind::analytics_stop), "analytics-stop");
}

}  // namespace
}  // namespace zorla::cli
