/*
 * Reads any local service's reply into a generic value through the shared client-document reader.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace zorla::cli {

namespace {

using records::PartialZorlaConfig;

// Chooses which of the two member pointers of a GlobalOption is set; the other is nullptr.
enum class ValueType : std::uint8_t { text, port };

/// A global option and the setting of the configuration layer it fills.
struct GlobalOption {
    std::string_view name;
    std::string_view placeholder;
    ValueType type;
    // Set only for text options, as port_setting is set only for port options, so run must
    // dereference the one matching `type`.
    std::optional<std::string> PartialZorlaConfig::* text_setting;
    std::optional<std::uint16_t> PartialZorlaConfig::* port_setting;
};

// The port pointer stays null; run reads text_setting only when type is text.
constexpr GlobalOption text_option(std::string_view name, std::string_view placeholder,
                                   std::optional<std::string> PartialZorlaConfig::* setting) {
    return {name, placeholder, ValueType::text, setting, nullptr};
}

constexpr GlobalOption port_option(std::string_view name, std::string_view placeholder,
                                   std::optional<std::uint16_t> PartialZorlaConfig::* setting) {
    return {name, placeholder, ValueType::port, nullptr, setting};
}

// Each entry's index is its slot in the seen_before and seen_after arrays of Parser::run. The
// order here is also the order of the option rows in help.
const std::array<GlobalOption, 15> k_global_options{
    text_option("--host", "HOST", &PartialZorlaConfig::host),
    port_option("--port", "PORT", &PartialZorlaConfig::port),
    port_option("--fixed-port", "FIXED_PORT", &PartialZorlaConfig::fixed_port),
    text_option("--open-url", "OPEN_URL", &PartialZorlaConfig::open_url),
    text_option("--hosted-ui-url", "HOSTED_UI_URL", &PartialZorlaConfig::hosted_ui_url),
    text_option("--proxy-url", "PROXY_URL", &PartialZorlaConfig::proxy_url),
    text_option("--api-gateway-url", "API_GATEWAY_URL", &PartialZorlaConfig::api_gateway_url),
    text_option("--api-base-url", "API_BASE_URL", &PartialZorlaConfig::api_base_url),
    text_option("--api-auth-token", "API_AUTH_TOKEN", &PartialZorlaConfig::api_auth_token),
    text_option("--company-secret", "COMPANY_SECRET", &PartialZorlaConfig::company_secret),
    text_option("--update-channel", "UPDATE_CHANNEL", &PartialZorlaConfig::update_channel),
    text_option("--launch-at-login-policy", "LAUNCH_AT_LOGIN_POLICY", &PartialZorlaConfig::launch_at_login_policy),
    text_option("--telemetry-policy", "TELEMETRY_POLICY", &PartialZorlaConfig::telemetry_policy),
    text_option("--account-email", "ACCOUNT_EMAIL", &PartialZorlaConfig::account_email),
    text_option("--plan-state", "PLAN_STATE", &PartialZorlaConfig::plan_state),
};

// The enumerator values index own_seen in Parser::run, which has exactly five slots; a new option
// needs that array enlarged.
enum class OwnOption : std::uint8_t { analytics_port, web_port, server_path, dev, bridge };

/// "[default: <port>]" of a port option's help, made at compile time.
struct PortMarker {
    // Holds at most 16 characters: 10 for "[default: ", up to 5 digits for a 16-bit port, and "]".
    std::array<char, 24> text{};
    std::size_t size = 0;

    constexpr std::string_view view() const { return {text.data(), size}; }
};

// Digits are gathered lowest first, then copied back in reverse; for port 8080 the buffer holds
// "0808", and the result is "[default: 8080]". The do-while gives "0" for port 0.
constexpr PortMarker port_marker(std::uint16_t port) {
    PortMarker marker;
    for (const char c : std::string_view("[default: ")) marker.text[marker.size++] = c;
    std::array<char, 5> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + port % 10);
        port = static_cast<std::uint16_t>(port / 10);
    } while (port != 0);
    while (count != 0) marker.text[marker.size++] = digits[--count];
    marker.text[marker.size++] = ']';
    return marker;
}

// Kept as named objects with static storage, because the views handed out by own_option_info point
// into their arrays.
constexpr PortMarker k_analytics_port_marker = port_marker(state::k_default_analytics_port);
constexpr PortMarker k_web_port_marker = port_marker(state::k_default_web_port);

struct OwnOptionInfo {
    std::string_view name;
    std::string_view placeholder;  ///< empty for the switch
    std::string_view default_marker;
};

constexpr OwnOptionInfo own_option_info(OwnOption option) {
    switch (option) {
        case OwnOption::analytics_port: return {"--analytics-port", "ANALYTICS_PORT", k_analytics_port_marker.view()};
        case OwnOption::web_port: return {"--web-port", "WEB_PORT", k_web_port_marker.view()};
        case OwnOption::server_path: return {"--server-path", "SERVER_PATH", ""};
        case OwnOption::dev: return {"--dev", "", ""};
        case OwnOption::bridge: return {"--bridge", "BRIDGE", ""};
    }
    // Reached only for a value outside the enumeration, giving empty names.
    return {};
}

struct SubcommandInfo {
    CommandKind kind;
    std::string_view name;
    std::string_view about;
    std::vector<OwnOption> options;
};

// Rows must follow the enumerator order of CommandKind, since subcommand_info indexes this table
// by the enumerator value. An empty `about` leaves the help row with the name alone.
const std::vector<SubcommandInfo>& subcommands() {
    static const std::vector<SubcommandInfo> table{
        {CommandKind::start, "start", "", {}},
        {CommandKind::login, "login", "Sign in to the Varnholt account with the browser device flow", {}},
        {CommandKind::logout, "logout", "Sign out of the Varnholt account (shared with the Varnholt CLI)", {}},
        {CommandKind::doctor, "doctor", "", {}},
        {CommandKind::status, "status", "", {}},
        {CommandKind::restart, "restart", "", {}},
        {CommandKind::stop, "stop", "Stop only services owned by the selected Zorla state root", {}},
        {CommandKind::queue, "queue", "", {}},
        {CommandKind::open, "open", "", {}},
        {CommandKind::config, "config", "", {}},
        {CommandKind::analytics_start, "analytics-start", "", {OwnOption::analytics_port}},
        {CommandKind::analytics_status, "analytics-status", "", {OwnOption::analytics_port}},
        {CommandKind::analytics_stop, "analytics-stop", "", {OwnOption::analytics_port}},
        {CommandKind::serve, "serve", "", {OwnOption::server_path, OwnOption::dev, OwnOption::web_port}},
        {CommandKind::serve_status, "serve-status", "", {OwnOption::web_port}},
        {CommandKind::serve_stop, "serve-stop", "", {OwnOption::web_port}},
        {CommandKind::mcp,
         "mcp",
         "Run the MCP control plane over stdio for Claude Desktop, Cursor or another MCP client (ADR-0109). Talks to "
         "the local bridge only",
         {OwnOption::bridge, OwnOption::web_port, OwnOption::server_path}},
    };
    return table;
}

// Exact, case-sensitive match; nullptr for an unknown name and for "help", which is handled by the
// parser itself.
const SubcommandInfo* find_subcommand(std::string_view name) {
    for (const auto& info : subcommands()) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

// Precondition: `kind` is one of the table's kinds, or the index runs past the table.
const SubcommandInfo& subcommand_info(CommandKind kind) { return subcommands()[static_cast<std::size_t>(kind)]; }

// Only mcp carries help texts for its own options; every other option shows only its default
// marker, if it has one.
std::string_view own_option_help(CommandKind kind, OwnOption option) {
    if (kind != CommandKind::mcp) return {};
    if (option == OwnOption::server_path) return "server.mjs of the runtime whose control plane should run";
    if (option == OwnOption::bridge) return "Bridge origin. Defaults to http://<host>:<web-port>; loopback only";
    return {};
}

// ("--port", "PORT") gives "--port <PORT>"; the empty placeholder of the switch gives just
// "--dev".
std::string option_display(std::string_view name, std::string_view placeholder) {
    std::string out(name);
    if (!placeholder.empty()) {
        out += " <";
        out += placeholder;
        out += '>';
    }
    return out;
}

std::string usage_line(std::string_view program, std::optional<CommandKind> kind) {
    if (!kind) return "Usage: " + std::string(program) + " [OPTIONS] [COMMAND]";
    return "Usage: " + std::string(program) + " " + std::string(subcommand_info(*kind).name) + " [OPTIONS]";
}

/// Rows of a two-column listing, the second column aligned.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    // The right column starts two spaces past the longest left cell. With cells "  start" (7) and
    // "  analytics-start" (17), "  start" is followed by 12 spaces. A row with empty right text
    // gets no padding.
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& [left, right] : rows) {
        out += left;
        if (!right.empty()) {
            out.append(width - left.size() + 2, ' ');
            out += right;
        }
        out += '\n';
    }
}

/// Why `text` is not a signed 64-bit decimal integer, in the parser's
/// words; the value otherwise.
std::variant<std::int64_t, std::string> parse_signed(std::string_view text) {
    // Checked in this order: empty text, a lone sign, then any non-digit, so "+" and "-" are
    // reported as invalid digits.
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::string("invalid digit found in string");
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::string("invalid digit found in string");
    }
    // Accumulated towards the sign, so that the lowest value fits.
    std::int64_t value = 0;
    for (const char c : digits) {
        const int digit = c - '0';
        if (negative) {
            // Each bound is checked before multiplying, so the accumulator never overflows.
            // Because the value grows towards negative numbers, "-9223372036854775808" parses,
            // although its magnitude exceeds the largest positive value.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                return std::string("number too small to fit in target type");
            }
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                return std::string("number too large to fit in target type");
            }
            value = value * 10 + digit;
        }
    }
    return value;
}

// Holds a reference to the argument list, so that list must outlive the parser;
// parse_zorla_arguments uses it for one call only.
class Parser {
public:
    Parser(std::string_view program, const std::vector<std::string>& arguments)
        : m_program(program), m_arguments(arguments) {}

    std::variant<ZorlaCli, ParseExit> run();

private:
    ParseExit usage_error(const std::string& problem) const {
        // Every error ends with the usage line of the current level, so an error after "serve"
        // shows the serve usage. It yields status 2; help gives status 0.
        return {"error: " + problem + "\n\n" + usage_line(m_program, m_level) + "\n\nFor more information, try '--help'.\n",
                true, 2};
    }
    ParseExit help(std::optional<CommandKind> kind) const { return {zorla_help_text(m_program, kind), false, 0}; }

    /// The value of an option at m_index: after "=" or the next argument.
    std::variant<std::string, ParseExit> take_value(std::string_view display, const std::optional<std::string>& joined) {
        // A value joined with "=" is taken as it stands, even when empty ("--host=" gives "").
        // Otherwise the next argument is consumed, unless it is longer than one character and
        // starts with '-'. So "-" is accepted as a value, while "--port -1" fails as a missing
        // value.
        if (joined) return *joined;
        if (m_index + 1 >= m_arguments.size()) {
            return usage_error("a value is required for '" + std::string(display) + "' but none was supplied");
        }
        const std::string& next = m_arguments[m_index + 1];
        if (next.size() > 1 && next.front() == '-') {
            return usage_error("a value is required for '" + std::string(display) + "' but none was supplied");
        }
        ++m_index;
        return next;
    }

    std::variant<std::uint16_t, ParseExit> port_value(std::string_view display, const std::string& value) const {
        // Parsed as a signed number so that "-1" and "70000" are both reported as outside
        // 0..=65535, while "abc" gets the parser's invalid-digit message.
        auto parsed = parse_signed(value);
        if (const auto* problem = std::get_if<std::string>(&parsed)) {
            return usage_error("invalid value '" + value + "' for '" + std::string(display) + "': " + *problem);
        }
        const std::int64_t number = std::get<std::int64_t>(parsed);
        if (number < 0 || number > 65535) {
            return usage_error("invalid value '" + value + "' for '" + std::string(display) + "': " +
                               std::to_string(number) + " is not in 0..=65535");
        }
        return static_cast<std::uint16_t>(number);
    }

    std::string_view m_program;
    const std::vector<std::string>& m_arguments;
    std::size_t m_index = 0;
    // Empty until a subcommand is read. It then selects the layer and the seen array for global
    // options, and the usage line of errors.
    std::optional<CommandKind> m_level;
};

std::variant<ZorlaCli, ParseExit> Parser::run() {
    // Each side of the subcommand has its own layer, so that an option
    // given on both sides takes the value after the subcommand.
    PartialZorlaConfig before;
    PartialZorlaConfig after;
    std::array<bool, k_global_options.size()> seen_before{};
    std::array<bool, k_global_options.size()> seen_after{};
    // Indexed by the OwnOption enumerator value.
    std::array<bool, 5> own_seen{};
    std::optional<ZorlaCommand> command;
    bool help_subcommand = false;
    std::optional<CommandKind> help_target;

    for (m_index = 0; m_index < m_arguments.size(); ++m_index) {
        const std::string& argument = m_arguments[m_index];

        // After "help", every later argument is read as a subcommand name, even "-h", which is
        // reported as an unrecognized subcommand. Only one name is allowed.
        if (help_subcommand) {
            if (help_target) return usage_error("unexpected argument '" + argument + "' found");
            const SubcommandInfo* info = find_subcommand(argument);
            if (info == nullptr) return usage_error("unrecognized subcommand '" + argument + "'");
            help_target = info->kind;
            continue;
        }

        // Help returns at once, so arguments after it are never checked.
        if (argument == "-h" || argument == "--help") return help(m_level);

        // A lone "-" is not an option and falls through to subcommand handling.
        if (argument.size() > 1 && argument.front() == '-') {
            std::string_view name = argument;
            std::optional<std::string> joined;
            // Only long options split at the first '='. So "-h=x" keeps its whole text as the name
            // and ends as an unexpected argument.
            if (const std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
                name = std::string_view(argument).substr(0, equals);
                joined = argument.substr(equals + 1);
            }

            const auto global = std::find_if(k_global_options.begin(), k_global_options.end(),
                                             [&](const GlobalOption& option) { return option.name == name; });
            if (global != k_global_options.end()) {
                const std::size_t slot = static_cast<std::size_t>(global - k_global_options.begin());
                const std::string display = option_display(global->name, global->placeholder);
                // Repeats are counted per side: "--host a start --host b" is allowed, while the
                // same option twice on one side is an error.
                auto& seen = m_level ? seen_after : seen_before;
                if (seen[slot]) return usage_error("the argument '" + display + "' cannot be used multiple times");
                seen[slot] = true;
                auto value = take_value(display, joined);
                if (auto* exit = std::get_if<ParseExit>(&value)) return std::move(*exit);
                PartialZorlaConfig& layer = m_level ? after : before;
                if (global->type == ValueType::text) {
                    layer.*(global->text_setting) = std::get<std::string>(value);
                } else {
                    auto port = port_value(display, std::get<std::string>(value));
                    if (auto* exit = std::get_if<ParseExit>(&port)) return std::move(*exit);
                    layer.*(global->port_setting) = std::get<std::uint16_t>(port);
                }
                continue;
            }

            // A subcommand's own options are recognised only after it; "--web-port 1 serve" fails
            // as an unexpected argument.
            if (command) {
                const SubcommandInfo& info = subcommand_info(command->kind);
                const auto own = std::find_if(info.options.begin(), info.options.end(), [&](OwnOption option) {
                    return own_option_info(option).name == name;
                });
                if (own != info.options.end()) {
                    const OwnOptionInfo own_info = own_option_info(*own);
                    const std::string display = option_display(own_info.name, own_info.placeholder);
                    bool& seen = own_seen[static_cast<std::size_t>(*own)];
                    if (seen) return usage_error("the argument '" + display + "' cannot be used multiple times");
                    seen = true;
                    if (*own == OwnOption::dev) {
                        if (joined) {
                            return usage_error("unexpected value '" + *joined +
                                               "' for '--dev' found; no more were expected");
                        }
                        command->dev = true;
                        continue;
                    }
                    auto value = take_value(display, joined);
                    if (auto* exit = std::get_if<ParseExit>(&value)) return std::move(*exit);
                    std::string& text = std::get<std::string>(value);
                    switch (*own) {
                        case OwnOption::analytics_port:
                        case OwnOption::web_port: {
                            auto port = port_value(display, text);
                            if (auto* exit = std::get_if<ParseExit>(&port)) return std::move(*exit);
                            (*own == OwnOption::web_port ? command->web_port : command->analytics_port) =
                                std::get<std::uint16_t>(port);
                            break;
                        }
                        case OwnOption::server_path: command->server_path = std::filesystem::path(text); break;
                        case OwnOption::bridge: command->bridge = std::move(text); break;
                        case OwnOption::dev: break;
                    }
                    continue;
                }
            }
            // Reports only the part before '=', so "--foo=bar" is shown as "--foo".
            return usage_error("unexpected argument '" + std::string(name) + "' found");
        }

        // Only one subcommand is accepted; any later positional argument is an error.
        if (command) return usage_error("unexpected argument '" + argument + "' found");
        if (argument == "help") {
            help_subcommand = true;
            continue;
        }
        const SubcommandInfo* info = find_subcommand(argument);
        if (info == nullptr) return usage_error("unrecognized subcommand '" + argument + "'");
        // A new command starts with default fields; its own options fill them only when given.
        command = ZorlaCommand{};
        command->kind = info->kind;
        m_level = info->kind;
    }

    // A bare "help" gives the top-level help, because help_target stays empty.
    if (help_subcommand) return help(help_target);

    // Values from before the subcommand are the base, and each global option set after it replaces
    // that one; "--port 1 start --port 2" yields port 2.
    ZorlaCli cli;
    cli.overrides = before;
    for (const GlobalOption& option : k_global_options) {
        if (option.type == ValueType::text) {
            if (after.*(option.text_setting)) cli.overrides.*(option.text_setting) = after.*(option.text_setting);
        } else if (after.*(option.port_setting)) {
            cli.overrides.*(option.port_setting) = after.*(option.port_setting);
        }
    }
    // Empty when no subcommand was given.
    cli.command = command;
    return cli;
}

}  // namespace

std::variant<ZorlaCli, ParseExit> parse_zorla_arguments(std::string_view program_name,
                                                        const std::vector<std::string>& arguments) {
    return Parser(program_name, arguments).run();
}

std::string_view subcommand_label(CommandKind kind) { return subcommand_info(kind).name; }

bool is_zorla_subcommand_name(std::string_view name) { return find_subcommand(name) != nullptr; }

// The same tables drive parsing and help, so a new option or subcommand appears in both.
std::string zorla_help_text(std::string_view program_name, std::optional<CommandKind> kind) {
    std::string out;
    std::vector<std::pair<std::string, std::string>> rows;
    if (!kind) {
        out += "Standalone Varnholt Zorla runtime launcher\n\n";
        out += usage_line(program_name, kind) + "\n\nCommands:\n";
        for (const auto& info : subcommands()) rows.emplace_back("  " + std::string(info.name), std::string(info.about));
        // "help" is not in the subcommand table, so its row is added by hand.
        rows.emplace_back("  help", "Print this message or the help of the given subcommand(s)");
        append_rows(out, rows);
        out += "\nOptions:\n";
        rows.clear();
    } else {
        const SubcommandInfo& info = subcommand_info(*kind);
        if (!info.about.empty()) out += std::string(info.about) + "\n\n";
        out += usage_line(program_name, kind) + "\n\nOptions:\n";
        for (const OwnOption option : info.options) {
            const OwnOptionInfo own = own_option_info(option);
            std::string right(own_option_help(*kind, option));
            // The help text and the default marker are joined by a space; serve's --web-port shows
            // the marker alone.
            if (!own.default_marker.empty()) right += (right.empty() ? "" : " ") + std::string(own.default_marker);
            rows.emplace_back("      " + option_display(own.name, own.placeholder), right);
        }
    }
    // Global options are listed without descriptions, at both the top level and in each
    // subcommand's help.
    for (const GlobalOption& option : k_global_options) {
        rows.emplace_back("      " + option_display(option.name, option.placeholder), "");
    }
    rows.emplace_back("  -h, --help", "Print help");
    // The subcommand's own options, the global options and the help row form one listing, so they
    // share one column alignment.
    append_rows(out, rows);
    return out;
}

}  // namespace zorla::cli
