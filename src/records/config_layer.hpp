#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zorla::records {

/// One layer of the configuration (`config.json`, the admin configuration,
/// or a layer built from the environment or the command line). Every
/// setting may be unset; an unset setting leaves the value of the layers
/// below it. Texts are handed on as read, the empty text included.
struct PartialZorlaConfig {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    /// A port the local API is fixed to; a port number, not a flag.
    std::optional<std::uint16_t> fixed_port;
    std::optional<std::string> open_url;
    std::optional<std::string> hosted_ui_url;
    std::optional<std::string> proxy_url;
    std::optional<std::string> api_gateway_url;
    std::optional<std::string> api_base_url;
    std::optional<std::string> api_auth_token;
    std::optional<std::string> company_secret;
    std::optional<std::string> update_channel;
    std::optional<std::string> launch_at_login_policy;
    std::optional<std::string> telemetry_policy;
    std::optional<std::string> account_email;
    std::optional<std::string> plan_state;

    friend bool operator==(const PartialZorlaConfig&, const PartialZorlaConfig&) = default;
};

/// Reads one whole document (object, or an array of exactly fifteen
/// elements) as a layer. Keys it does not name are skipped.
Result<PartialZorlaConfig> deserialize_partial_config(std::string_view document);

/// Appends the layer with all fifteen keys in declaration order, unset
/// settings as null. No program writes a layer as such (the tool edits
/// `config.json` as a generic object); this exists for tests and tooling.
void serialize_partial_config(const PartialZorlaConfig& config, std::string& out, json::Style style);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::PartialZorlaConfig> {
    using R = records::PartialZorlaConfig;
    static constexpr std::string_view name = "PartialZorlaConfig";
    static constexpr auto fields = std::tuple{
        optional("host", &R::host),
        optional("port", &R::port),
        optional("fixedPort", &R::fixed_port),
        optional("openUrl", &R::open_url),
        optional("hostedUiUrl", &R::hosted_ui_url),
        optional("proxyUrl", &R::proxy_url),
        optional("apiGatewayUrl", &R::api_gateway_url),
        optional("apiBaseUrl", &R::api_base_url),
        optional("apiAuthToken", &R::api_auth_token),
        optional("companySecret", &R::company_secret),
        optional("updateChannel", &R::update_channel),
        optional("launchAtLoginPolicy", &R::launch_at_login_policy),
        optional("telemetryPolicy", &R::telemetry_policy),
        optional("accountEmail", &R::account_email),
        optional("planState", &R::plan_state),
    };
};

}  // namespace zorla::json
