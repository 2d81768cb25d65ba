#pragma once

// The command line of `zorla`: fifteen global configuration options,
// accepted on either side of the subcommand, and seventeen subcommands,
// some with options of their own. The parser is a small table-driven one
// because every text it prints (help, usage errors) is fixed byte for byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/config_layer.hpp"
#include "state/config.hpp"

namespace zorla::cli {

/// The seventeen subcommands, in the order of the help listing.
enum class CommandKind : std::uint8_t {
    start,
    login,
    logout,
    doctor,
    status,
    restart,
    stop,
    queue,
    open,
    config,
    analytics_start,
    analytics_status,
    analytics_stop,
    serve,
    serve_status,
    serve_stop,
    mcp,
};

/// One parsed subcommand with the values of its own options. Only the
/// members its kind takes are meaningful; the port defaults are filled in
/// by the parser.
struct ZorlaCommand {
    CommandKind kind = CommandKind::open;
    /// `analytics-start`, `analytics-status`, `analytics-stop`.
    std::uint16_t analytics_port = state::k_default_analytics_port;
    /// `serve`, `serve-status`, `serve-stop`, `mcp`.
    std::uint16_t web_port = state::k_default_web_port;
    /// `serve`, `mcp`.
    std::optional<std::filesystem::path> server_path;
    /// `serve`.
    bool dev = false;
    /// `mcp`.
    std::optional<std::string> bridge;

    friend bool operator==(const ZorlaCommand&, const ZorlaCommand&) = default;
};

/// The parsed command line: the command-line layer of the configuration and
/// the subcommand (absent: the dispatcher runs `open`).
struct ZorlaCli {
    records::PartialZorlaConfig overrides;
    std::optional<ZorlaCommand> command;

    friend bool operator==(const ZorlaCli&, const ZorlaCli&) = default;
};

/// What a parse ends with when it does not give a `ZorlaCli`: text for a
/// stream and the exit status (help: standard output, 0; usage error:
/// standard error, 2).
struct ParseExit {
    std::string text;
    bool to_standard_error = false;
    int exit_code = 0;
};

/// Parses `arguments` (without the program path). `program_name` is shown
/// in usage lines. Reads no environment variable and touches nothing.
std::variant<ZorlaCli, ParseExit> parse_zorla_arguments(std::string_view program_name,
                                                        const std::vector<std::string>& arguments);

/// The subcommand's name on the command line, which is also its label.
std::string_view subcommand_label(CommandKind kind);

/// True for exactly the seventeen subcommand names (not `help`), compared
/// byte for byte.
bool is_zorla_subcommand_name(std::string_view name);

/// The help texts, for the top level (no kind) or one subcommand.
std::string zorla_help_text(std::string_view program_name, std::optional<CommandKind> kind);

}  // namespace zorla::cli
