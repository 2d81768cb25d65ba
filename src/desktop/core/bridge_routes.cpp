/*
 * Builds and sends the shell's GET requests to the web server. bridge_api_url parses the base,
 * resolves the path against it, and refuses results that leave the origin, fall outside "/api/" or
 * carry a fragment. get_from_bridge sends one request with the context header, a total timeout,
 * the body limit and no environment proxies. fetch_bridge_data chains the two and unwraps the
 * success envelope, while bridge_route_url is a plain text join that checks nothing.
 */
#include "desktop/core/bridge_routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

namespace {

constexpr std::string_view k_api_prefix = "/api/";
constexpr std::string_view k_invalid_bridge_api_url = "Invalid bridge API URL";

Error invalid() { return Error::message(std::string(k_invalid_bridge_api_url)); }

}  // namespace

Result<std::string> bridge_api_url(std::string_view base, std::string_view path) {
    auto parsed = util::parse_url(base);
    if (!parsed.ok()) return Error::message(parsed.error().to_string());
    const util::Url& base_url = *parsed;
    // User info and any path that does not begin literally with "/api/" are refused before
    // resolution.
    if ((base_url.scheme != "http" && base_url.scheme != "https") || !base_url.username.empty() ||
        !base_url.password.empty() || path.size() < k_api_prefix.size() || !path.starts_with(k_api_prefix)) {
        return invalid();
    }
    auto resolved = util::resolve_absolute_path(base_url, path);
    if (!resolved.ok()) return Error::message(resolved.error().to_string());
    // The resolved result is checked again, so the origin and the "/api/" start are judged on the
    // address that is actually requested.
    if (!util::same_origin(base_url, *resolved) || !util::serialize_path(*resolved).starts_with(k_api_prefix) ||
        resolved->fragment) {
        return invalid();
    }
    return util::serialize_url(*resolved);
}

std::string bridge_route_url(std::string_view bridge_url, std::string_view path) {
    while (bridge_url.ends_with('/')) bridge_url.remove_suffix(1);
    std::string url(bridge_url);
    url += path;
    return url;
}

void with_context_header(platform::HttpRequest& request, std::string_view generation) {
    request.headers.emplace_back(std::string(k_context_header), std::string(generation));
}

Result<platform::HttpResponse> get_from_bridge(std::string_view url, std::string_view generation,
                                               std::chrono::milliseconds timeout) {
    auto client = platform::HttpClient::create();
    if (!client.ok()) return std::move(client).error();
    platform::HttpRequest request;
    request.url = url;
    with_context_header(request, generation);
    platform::HttpOptions options;
    options.total_timeout = timeout;
    options.body_limit = k_bridge_answer_limit;
    // Proxies from the environment are not used.
    options.environment_proxies = false;
    auto sent = client->send(request, options);
    if (!sent.ok()) return std::move(sent).error();
    // An exchange without a failure is returned at any status.
    if (!sent->failure) return std::move(*sent);
    // The client's own text says which limit a body crossed; a head that
    // crossed its limit never ended.
    if (sent->failure->kind() == ErrorKind::too_large && !sent->head_complete) {
        return Error::message("HTTP response head too large");
    }
    return std::move(*sent->failure);
}

std::optional<json::Value> fetch_bridge_data(std::string_view base, std::string_view generation,
                                             std::string_view path, std::chrono::milliseconds timeout) {
    auto url = bridge_api_url(base, path);
    if (!url.ok()) return std::nullopt;
    auto answer = get_from_bridge(*url, generation, timeout);
    if (!answer.ok()) return std::nullopt;
    auto value = json::read_document<json::Value>(answer->body);
    if (!value.ok() || !value->is_object()) return std::nullopt;
    const auto success = value->find("success");
    const auto data = value->find("data");
    // Any JSON value counts as data, null included; the HTTP status is not consulted.
    if (success == value->end() || !success->is_boolean() || !success->get<bool>() || data == value->end()) {
        return std::nullopt;
    }
    return std::move(*data);
}

bool is_valid_member_id(std::string_view id) {
    // Empty ids and ids over 128 bytes are refused; each byte must be an ASCII letter or digit,
    // "-", "_" or ".".
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
           });
}

}  // namespace zorla::desktop::core
