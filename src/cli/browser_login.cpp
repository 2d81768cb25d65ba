/*
 * Signs the command-line tool in and out through a browser device-authorization flow.
 * `auth_base_url` takes the sign-in service from an environment variable or derives it from
 * `apiBaseUrl`. `run_browser_device_flow` starts a session (schema 2, then 1), shows and opens the
 * sign-in address, and polls until a final status or the deadline. `keep_session` writes the
 * session, or its absence on sign-out, into the user and state configuration and notifies a
 * loopback daemon. Remote text is stripped of control characters before it is shown or put into an
 * error.
 */
#include "cli/browser_login.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/loopback_client.hpp"
#include "api/product_api.hpp"
#include "cli/device_auth_replies.hpp"
#include "cli/launch.hpp"
#include "cli/service_probes.hpp"
#include "cli/state_config.hpp"
#include "json/writer.hpp"
#include "platform/http_client.hpp"
#include "records/work_requests.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace zorla::cli {

namespace {

using namespace std::chrono_literals;

/// Every request to the sign-in service, reading its answer included.
constexpr std::chrono::milliseconds k_request_limit = 30s;

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 counts as unset, so `auth_base_url` moves on to the next
    // variable.
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string built_in_base() { return std::string(k_maker_web_origin) + "/api/auth"; }

/// "http://" only towards this machine: a sign-in token must not cross a
/// network in the clear.
constexpr std::string_view k_private_sign_in_rule =
    "a sign-in address must begin with https://, or with http:// on this machine (127.0.0.1, localhost or [::1])";

bool acceptable_base(std::string_view base) {
    if (base.starts_with("https://")) return true;
    return base.starts_with("http://") && util::is_loopback_url(base);
}

std::optional<std::string> trimmed_owned_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Text that is only whitespace counts as absent.
    std::string out(util::trim(*text));
    if (out.empty()) return std::nullopt;
    return out;
}

// A string is trimmed. An object gives its message, else its code. Any other value (number,
// boolean, array) is written out as JSON text.
std::optional<std::string> describe_login_error(const std::optional<json::Value>& error) {
    if (!error || error->is_null()) return std::nullopt;
    if (error->is_string()) {
        std::string text(util::trim(error->get_ref<const std::string&>()));
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (error->is_object()) {
        const auto message = error->find("message");
        // The message is preferred over the code and is not trimmed, so even an empty message
        // string wins.
        if (message != error->end() && message->is_string()) return message->get<std::string>();
        const auto code = error->find("code");
        if (code != error->end() && code->is_string()) return code->get<std::string>();
        return std::nullopt;
    }
    return json::to_text(*error);
}

std::string failure_text(const std::optional<json::Value>& error, const std::optional<std::string>& message,
                         std::string_view fallback, std::uint16_t status) {
    std::string text;
    if (auto described = describe_login_error(error)) {
        text = *described;
    } else if (message) {
        text = *message;
    } else {
        // Used only when neither the error nor the message gives text, for example "browser login
        // failed with HTTP 503".
        text = std::string(fallback) + std::to_string(status);
    }
    // Remote text reaches the terminal: no control sequences.
    return without_control_characters(text);
}

struct Answer {
    std::uint16_t status = 0;
    std::string body;
};

Result<Answer> post_json(platform::HttpClient& client, const std::string& url, const std::string& body) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.headers = {{"Content-Type", "application/json"}};
    platform::HttpOptions options;
    options.total_timeout = k_request_limit;
    Result<platform::HttpResponse> response = client.send(request, options);
    if (!response) return std::move(response).error();
    const std::optional<Error>& failure = response->failure;
    const bool over_limit = failure && failure->kind() == ErrorKind::too_large;
    // Transport failures other than size are reported first. Then a missing head reads "no
    // answer", which also covers a head over the limit. Only after that is a body over the limit
    // reported.
    if (failure && !over_limit) return Error::message(without_control_characters(failure->to_string()));
    if (!response->head_complete) return Error::message("no answer");
    if (over_limit) return Error::message("answer exceeds its limit");
    // Any status is returned; callers judge it together with the parsed body.
    return Answer{response->status, std::move(response->body)};
}

/// Where the daemon of this state directory answers: its recorded address,
/// and only on a loopback host.
std::optional<state::ZorlaConfig> daemon_notice_address(const state::StateLayout& layout,
                                                       const state::ZorlaConfig& settings) {
    state::ZorlaConfig daemon = daemon_address_settings(layout, settings);
    // A daemon recorded on a non-loopback host gets no notice.
    if (!api::is_loopback_host(daemon.host)) return std::nullopt;
    return daemon;
}

}  // namespace

Result<std::string> auth_base_url(const state::ZorlaConfig& settings) {
    const char* variable = "VARNHOLT_ZORLA_AUTH_BASE_URL";
    std::optional<std::string> candidate = environment_text(variable);
    if (!candidate) {
        // The second variable is read only when the first is unset or not UTF-8. `variable` keeps
        // the name that was used, for the error text.
        variable = "VARNHOLT_AUTH_BASE_URL";
        candidate = environment_text(variable);
    }
    if (candidate) {
        std::string base = without_trailing_slashes(std::string(util::trim(*candidate)));
        // A blank variable is not an error; it falls through to the derivation from `apiBaseUrl`.
        if (!base.empty()) {
            if (!acceptable_base(base)) {
                return Error::message(std::string(variable) + " is " + without_control_characters(base) + ": " +
                                      std::string(k_private_sign_in_rule));
            }
            return base;
        }
    }
    const std::string api = without_trailing_slashes(std::string(util::trim(settings.api_base_url)));
    if (api == state::k_default_api_base_url) return built_in_base();
    const std::size_t scheme_end = api.find("://");
    if (scheme_end == std::string::npos) return built_in_base();
    const std::string scheme = api.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return built_in_base();
    const std::string rest = api.substr(scheme_end + 3);
    const std::string host = rest.substr(0, rest.find('/'));
    if (host.empty()) return built_in_base();
    const std::string origin = scheme + "://" + host;
    std::string base;
    // Two shapes are derived: a path of exactly "/api", or the maker's own origin or a subdomain
    // of its domain with any path. Everything else falls back to the built-in base.
    if (api == origin + "/api") {
        base = origin + "/api/auth";
    } else if (origin == k_maker_web_origin || origin.ends_with("." + std::string(k_maker_domain))) {
        base = origin + "/api/auth";
    } else {
        return built_in_base();
    }
    if (!acceptable_base(base)) {
        return Error::message("apiBaseUrl " + without_control_characters(api) + " gives the sign-in address " +
                              without_control_characters(base) + ": " + std::string(k_private_sign_in_rule));
    }
    return base;
}

Result<std::string> login_browser_url(const std::optional<std::string>& complete, const std::optional<std::string>& uri,
                                      std::string_view user_code, std::string_view source) {
    // A complete address is used as given, without the user code appended.
    if (auto whole = trimmed_owned_text(complete)) return *whole;
    auto base = trimmed_owned_text(uri);
    if (!base) return Error::message("browser login response missing authorization URL");
    std::string url = *base;
    url += url.find('?') != std::string::npos ? '&' : '?';
    url += "code=" + api::encode_query_value(user_code);
    if (source != "cli") url += "&source=" + api::encode_query_value(source);
    return url;
}

std::string append_login_provider(std::string url, const std::optional<std::string>& provider) {
    // The provider is added only when the trimmed value matches exactly and the address holds no
    // "provider=" anywhere yet.
    if (!provider || util::trim(*provider) != "apple" || url.find("provider=") != std::string::npos) return url;
    url += url.find('?') != std::string::npos ? '&' : '?';
    url += "provider=apple";
    return url;
}

Result<BrowserSession> run_browser_device_flow(const state::ZorlaConfig& settings, std::string_view client_type) {
    Result<platform::HttpClient> client = platform::HttpClient::create();
    if (!client) return std::move(client).error();
    Result<std::string> base_url = auth_base_url(settings);
    if (!base_url) return std::move(base_url).error();
    const std::string base = std::move(base_url).value();
    const std::string initiate_url = base + "/cli/initiate";
    const std::string poll_url = base + "/cli/poll";

    std::optional<DeviceAuthInitResponse> accepted;
    std::uint8_t poll_version = 1;
    std::string kept_failure;
    // Schema 2 is tried, then 1. Transport and parse errors end the login at once; only an HTTP
    // failure or `success == false` moves on, and the last such text is reported.
    for (const std::uint8_t version : {std::uint8_t{2}, std::uint8_t{1}}) {
        const std::string body = json::to_compact(DeviceAuthInitRequest{"varnholt-cli", std::string(client_type), version});
        Result<Answer> answer = post_json(*client, initiate_url, body);
        if (!answer) return std::move(answer).error().context("start browser login at " + initiate_url);
        // The body is parsed even for a non-2xx status so that its error fields feed
        // `failure_text`. An error page that is not JSON fails here as a parse error.
        Result<DeviceAuthInitResponse> reply = parse_device_auth_init_response_json(answer->body);
        if (!reply) return std::move(reply).error().context("parse browser login response");
        if (answer->status < 200 || answer->status > 299 || reply->success == false) {
            kept_failure = failure_text(reply->error, reply->message, "browser login failed with HTTP ", answer->status);
            continue;
        }
        // Polls use the schema the service names, else the one that was accepted.
        poll_version = reply->schema_version.value_or(version);
        accepted = std::move(reply).value();
        break;
    }
    if (!accepted) return Error::message(kept_failure);

    const auto device_code = trimmed_owned_text(accepted->device_code);
    if (!device_code) return Error::message("browser login response missing device code");
    const auto user_code = trimmed_owned_text(accepted->user_code);
    if (!user_code) return Error::message("browser login response missing user code");
    Result<std::string> url =
        login_browser_url(accepted->verification_uri_complete, accepted->verification_uri, *user_code, client_type);
    if (!url) return std::move(url).error();
    std::string address = append_login_provider(*url, environment_text("VARNHOLT_ZORLA_LOGIN_PROVIDER"));
    // The sign-in address must be private unless it stays on this machine.
    if (!address.starts_with("https://") && !(address.starts_with("http://") && util::is_loopback_url(address))) {
        return Error::message("browser login returned an address that is not https: " +
                              without_control_characters(address));
    }
    const std::string shown = "Sign-in URL: " + without_control_characters(address) + "\nEnter code " +
                              without_control_characters(*user_code) + " if the page asks for it.\n";
    // Printed before opening so the user can copy the address if no browser starts.
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
    if (auto opened = open_url_with_context(address, "open Varnholt login URL"); !opened) return std::move(opened).error();

    // The deadline saturates: a lifetime beyond the clock's range means none.
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t expires = accepted->expires_in.value_or(300);
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
    // `room` is the number of seconds left before the clock's maximum. A lifetime at or past it,
    // such as 2^64−1, saturates instead of overflowing `now + seconds`.
    const auto deadline = expires >= static_cast<std::uint64_t>(room.count())
                              ? std::chrono::steady_clock::time_point::max()
                              : now + std::chrono::seconds(static_cast<std::int64_t>(expires));
    std::uint64_t interval_seconds = accepted->interval.value_or(2);
    if (interval_seconds == 0) interval_seconds = 1;
    // An interval of 0 became 1 s above; the 86400 s cap keeps the conversion to signed seconds in
    // range.
    const auto interval = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(interval_seconds, 86400)));

    for (;;) {
        const auto current = std::chrono::steady_clock::now();
        if (current >= deadline) return Error::message("browser login timed out");
        // It sleeps before every poll, including the first. The last sleep is shortened to the
        // deadline, so one final poll goes out at the deadline itself.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - current));
        const std::string body = json::to_compact(DeviceAuthPollRequest{*device_code, poll_version});
        Result<Answer> answer = post_json(*client, poll_url, body);
        if (!answer) return std::move(answer).error().context("poll browser login at " + poll_url);
        Result<DeviceAuthPollResponse> reply = parse_device_auth_poll_response_json(answer->body);
        if (!reply) return std::move(reply).error().context("parse browser login poll response");
        // Unlike the initiate step, a failed poll ends the login without trying the other schema.
        if (answer->status < 200 || answer->status > 299 || reply->success == false) {
            return Error::message(failure_text(reply->error, reply->message, "browser login poll failed with HTTP ",
                                               answer->status));
        }
        // A missing status counts as pending.
        const std::string status = reply->status.value_or("pending");
        if (status == "pending") continue;
        if (status == "expired") return Error::message("browser login expired");
        if (status == "cancelled") return Error::message("browser login was cancelled");
        if (status != "authorized") {
            return Error::message("browser login returned unknown status: " + without_control_characters(status));
        }
        const auto session = trimmed_owned_text(reply->token);
        if (!session) return Error::message("browser login response missing session token");
        if (!reply->user) return Error::message("authorized response missing user");
        const auto account = trimmed_owned_text(reply->user->email);
        if (!account) return Error::message("browser login response missing account email");
        // The name is passed on as received, neither trimmed nor required.
        return BrowserSession{*session, *account, reply->user->name};
    }
}

Result<SessionNotice> keep_session(const state::StateLayout& layout, const std::optional<BrowserSession>& session,
                                   const std::optional<state::ZorlaConfig>& daemon) {
    std::optional<std::string> token;
    std::optional<std::string> email;
    std::optional<std::string> name;
    if (session) {
        token = session->token;
        email = session->email;
        name = session->name;
    }
    // The user configuration is written before the state configuration; on sign-out both get
    // all-absent values.
    if (auto stored = store_user_config_auth(token, email, name); !stored) return std::move(stored).error();
    if (auto updated = update_state_config(layout, token, email); !updated) return std::move(updated).error();
    SessionNotice notice;
    if (daemon) {
        std::optional<std::string> login;
        if (session) login = json::to_compact(records::LoginRequest{session->email});
        api::LoopbackRequest request;
        request.host = daemon->host;
        request.port = daemon->port;
        request.method = "POST";
        // Sign-in posts the email in a `LoginRequest`; sign-out sends no body.
        request.path = session ? "/auth/login" : "/auth/logout";
        request.body = login;
        // The daemon's answer is kept in the notice, not checked here.
        notice.answer = api::send_loopback_request_for_body(request);
    }
    return notice;
}

Result<std::string> browser_device_login(const state::StateLayout& layout, const records::PartialZorlaConfig& overrides) {
    Result<state::ZorlaConfig> settings = state::load_effective_config(layout, overrides);
    if (!settings) return std::move(settings).error();
    Result<BrowserSession> session = run_browser_device_flow(*settings, "zorla");
    if (!session) return std::move(session).error();
    // The daemon's answer is passed over: a daemon that is not running
    // learns the account when it starts.
    Result<SessionNotice> kept = keep_session(layout, *session, daemon_notice_address(layout, *settings));
    if (!kept) return std::move(kept).error();
    return "Signed in as " + without_control_characters(session->email) + "\n";
}

Result<std::string> browser_logout(const state::StateLayout& layout, const records::PartialZorlaConfig& overrides) {
    Result<state::ZorlaConfig> settings = state::load_effective_config(layout, overrides);
    if (!settings) return std::move(settings).error();
    // The email is taken from the settings loaded before sign-out so it can still be named
    // afterwards.
    const std::optional<std::string> email = settings->account_email;
    Result<SessionNotice> kept = keep_session(layout, std::nullopt, daemon_notice_address(layout, *settings));
    if (!kept) return std::move(kept).error();
    if (email && !email->empty()) return "Signed out " + *email + "\n";
    return std::string("Signed out\n");
}

}  // namespace zorla::cli
