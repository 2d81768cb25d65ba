/*
 * Turns the service's command line into a partial configuration layer, driven by one table of long
 * options. Each row ties an option name to either a text field or a port field of the layer
 * through a pointer to member. The parser walks the arguments after the program path and takes
 * each value inline after '=' or from the next argument. It returns at the first help request or
 * error, so later arguments are never looked at. Help and usage texts are built from the same
 * table, so one new row adds both the option and its help line.
 */
#include "daemon/args.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/port_number.hpp"

namespace zorla::daemon {

namespace {

using records::PartialZorlaConfig;

// In every row exactly one of `text` and `port` is set; the parser writes through `port` whenever
// `text` is null, without checking it.
struct OptionSpec {
    std::string_view name;
    std::string_view value_name;
    std::optional<std::string> PartialZorlaConfig::*text = nullptr;
    std::optional<std::uint16_t> PartialZorlaConfig::*port = nullptr;
};

// Row order is the order of the help lines and also the index into the parser's `given` flags.
constexpr OptionSpec k_options[] = {
    {"host", "HOST", &PartialZorlaConfig::host, nullptr},
    {"port", "PORT", nullptr, &PartialZorlaConfig::port},
    {"fixed-port", "FIXED_PORT", nullptr, &PartialZorlaConfig::fixed_port},
    {"open-url", "OPEN_URL", &PartialZorlaConfig::open_url, nullptr},
    {"hosted-ui-url", "HOSTED_UI_URL", &PartialZorlaConfig::hosted_ui_url, nullptr},
    {"proxy-url", "PROXY_URL", &PartialZorlaConfig::proxy_url, nullptr},
    {"api-gateway-url", "API_GATEWAY_URL", &PartialZorlaConfig::api_gateway_url, nullptr},
    {"api-base-url", "API_BASE_URL", &PartialZorlaConfig::api_base_url, nullptr},
    {"api-auth-token", "API_AUTH_TOKEN", &PartialZorlaConfig::api_auth_token, nullptr},
    {"company-secret", "COMPANY_SECRET", &PartialZorlaConfig::company_secret, nullptr},
    {"update-channel", "UPDATE_CHANNEL", &PartialZorlaConfig::update_channel, nullptr},
    {"launch-at-login-policy", "LAUNCH_AT_LOGIN_POLICY", &PartialZorlaConfig::launch_at_login_policy, nullptr},
    {"telemetry-policy", "TELEMETRY_POLICY", &PartialZorlaConfig::telemetry_policy, nullptr},
    {"account-email", "ACCOUNT_EMAIL", &PartialZorlaConfig::account_email, nullptr},
    {"plan-state", "PLAN_STATE", &PartialZorlaConfig::plan_state, nullptr},
};

// For the row {"port", "PORT"} this gives "--port <PORT>", the form used in help and in every
// error message.
std::string option_label(const OptionSpec& option) {
    return "--" + std::string(option.name) + " <" + std::string(option.value_name) + ">";
}

// `show_usage` is false for errors about a known option's value, where the usage line would not
// help.
ArgsOutcome usage_error(const std::string& program, const std::string& message, bool show_usage) {
    ArgsOutcome outcome;
    outcome.kind = ArgsOutcome::Kind::usage_error;
    outcome.text = "error: " + message + "\n\n";
    if (show_usage) outcome.text += "Usage: " + program + " [OPTIONS]\n\n";
    outcome.text += "For more information, try '--help'.\n";
    return outcome;
}

}  // namespace

std::string service_usage_text(const std::string& program, const std::string& about) {
    std::string text = about + "\n\nUsage: " + program + " [OPTIONS]\n\nOptions:\n";
    for (const auto& option : k_options) text += "      " + option_label(option) + "\n";
    text += "  -h, --help  Print help\n";
    return text;
}

ArgsOutcome parse_service_args(const std::vector<std::string>& argv, const std::string& program,
                               const std::string& about) {
    ArgsOutcome outcome;
    // One flag per table row, so a repeated option is refused even when one use is inline
    // ("--port=1") and the other separate ("--port 2").
    std::vector<bool> given(std::size(k_options), false);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& argument = argv[i];
        // Help wins over everything after it, but an error in an earlier argument has already
        // returned.
        if (argument == "-h" || argument == "--help") {
            ArgsOutcome help;
            help.kind = ArgsOutcome::Kind::help;
            help.text = service_usage_text(program, about);
            return help;
        }
        // Short options other than -h, positional arguments and a lone "--" are all refused here.
        if (!argument.starts_with("--") || argument == "--") {
            return usage_error(program, "unexpected argument '" + argument + "' found", true);
        }
        std::string_view name = std::string_view(argument).substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first '=': "--host=a=b" gives name "host" and value "a=b", and "--host="
        // gives an empty value that text options accept.
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            inline_value = std::string(name.substr(equals + 1));
            name = name.substr(0, equals);
        }
        const OptionSpec* option = nullptr;
        std::size_t index = 0;
        for (; index < std::size(k_options); ++index) {
            if (k_options[index].name == name) {
                option = &k_options[index];
                break;
            }
        }
        if (option == nullptr) {
            return usage_error(program, "unexpected argument '" + argument + "' found", true);
        }
        // Checked before marking, so the second use of an option is the one refused.
        if (given[index]) {
            return usage_error(program, "the argument '" + option_label(*option) + "' cannot be used multiple times",
                               true);
        }
        given[index] = true;
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < argv.size()) {
            value = argv[++i];
        } else {
            return usage_error(program, "a value is required for '" + option_label(*option) + "' but none was supplied",
                               false);
        }
        if (option->text != nullptr) {
            outcome.args.*(option->text) = value;
        } else {
            std::uint16_t port = 0;
            // `port_number_problem` gives a message for an unusable value and otherwise writes the
            // number into `port`.
            if (auto problem = util::port_number_problem(value, port)) {
                return usage_error(program, "invalid value '" + value + "' for '" + option_label(*option) + "': " + *problem,
                                   false);
            }
            outcome.args.*(option->port) = port;
        }
    }
    // Kind stays `parsed`; options not given stay empty in the layer.
    return outcome;
}

ArgsOutcome daemon_args_from_matches(const std::vector<std::string>& argv) {
    return parse_service_args(argv, "varnholt-zorla-daemon", "Varnholt Zorla background orchestrator");
}

}  // namespace zorla::daemon
