/*
 * Turns the analytics service's argument list and environment into a host and port, or into a help
 * text or usage error to print. Arguments are scanned left to right, and the first help flag,
 * unknown argument, repeated option or missing value ends the scan with its outcome. The
 * environment then fills whatever the command line left unset, refusing a `HOST` that names a
 * non-loopback address. The port text is checked last, and `usage_error` gives every error the
 * same layout.
 */
#include "analytics/args.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/listener.hpp"
#include "util/port_number.hpp"

namespace zorla::analytics {

namespace {

constexpr std::string_view k_about = "Varnholt Zorla local analytics collector";
constexpr std::string_view k_host_label = "--host <HOST>";
constexpr std::string_view k_port_label = "--port <PORT>";
constexpr std::string_view k_usage_line = "Usage: varnholt-zorla-analytics [OPTIONS] --port <PORT>\n\n";

// Errors about one option's value pass `show_usage` false, so the usage line is left out while the
// `--help` hint stays.
AnalyticsArgsOutcome usage_error(const std::string& message, bool show_usage = true) {
    AnalyticsArgsOutcome outcome;
    outcome.kind = AnalyticsArgsOutcome::Kind::usage_error;
    outcome.text = "error: " + message + "\n\n";
    if (show_usage) outcome.text += std::string(k_usage_line);
    outcome.text += "For more information, try '--help'.\n";
    return outcome;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

/// Whether `host` (as `--host` takes it) is an IP address literal that is
/// not a loopback address. Names and malformed texts are not addresses.
bool names_non_loopback_address(const std::string& host) {
    // The ":0" suffix lets the address parser accept a bare address; a name such as "localhost"
    // fails to parse and so is not refused.
    const auto endpoint = platform::parse_socket_address(host + ":0");
    return endpoint && !endpoint->address().is_loopback();
}

}  // namespace

std::string analytics_usage_text() {
    return std::string(k_about) + "\n\n" + std::string(k_usage_line) +
           "Options:\n"
           "      --host <HOST>  [env: HOST=] [default: 127.0.0.1]\n"
           "      --port <PORT>  [env: PORT=]\n"
           "  -h, --help         Print help\n";
}

AnalyticsArgsOutcome analytics_args_from_matches(const std::vector<std::string>& argv) {
    std::optional<std::string> host;
    std::optional<std::string> port;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& argument = argv[i];
        // Help wins only if no earlier argument already failed: `--bogus --help` is a usage error.
        if (argument == "-h" || argument == "--help") {
            AnalyticsArgsOutcome help;
            help.kind = AnalyticsArgsOutcome::Kind::help;
            help.text = analytics_usage_text();
            return help;
        }
        std::optional<std::string>* target = nullptr;
        std::string_view label;
        std::string_view name = argument;
        std::optional<std::string> inline_value;
        // Only long options split at '=': `--port=` stores an empty value, which then fails the
        // port check.
        if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
            inline_value = std::string(name.substr(equals + 1));
            name = name.substr(0, equals);
        }
        if (name == "--host") {
            target = &host;
            label = k_host_label;
        } else if (name == "--port") {
            target = &port;
            label = k_port_label;
        } else {
            return usage_error("unexpected argument '" + argument + "' found");
        }
        // Any second occurrence counts, whichever form each used: `--host=a --host b` is refused.
        if (*target) return usage_error("the argument '" + std::string(label) + "' cannot be used multiple times");
        if (inline_value) {
            *target = std::move(inline_value);
        } else if (i + 1 < argv.size()) {
            *target = argv[++i];
        } else {
            return usage_error("a value is required for '" + std::string(label) + "' but none was supplied", false);
        }
    }

    AnalyticsArgsOutcome outcome;
    // Only the environment's host is screened; a non-loopback `--host` passes through unchecked
    // here.
    if (host) {
        outcome.args.host = *host;
    } else if (auto from_environment = environment("HOST")) {
        if (names_non_loopback_address(*from_environment)) {
            return usage_error("the HOST environment variable names '" + *from_environment +
                               "', which is not a loopback address; the analytics service listens on the network "
                               "only when --host names such an address");
        }
        outcome.args.host = *from_environment;
    }
    if (!port) port = environment("PORT");
    if (!port) {
        return usage_error("the following required arguments were not provided:\n  " + std::string(k_port_label));
    }
    // On success the parsed number lands in `outcome.args.port`; a returned problem text becomes
    // the error.
    if (auto problem = util::port_number_problem(*port, outcome.args.port)) {
        return usage_error("invalid value '" + *port + "' for '" + std::string(k_port_label) + "': " + *problem, false);
    }
    return outcome;
}

}  // namespace zorla::analytics
