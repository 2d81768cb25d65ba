#pragma once

// What the browser device flow sends the sign-in service and what it
// answers: the request and the answer of `/cli/initiate`, and of each
// `/cli/poll`. Every member of an answer is optional (a missing key and null
// both give absent); what the flow requires of them it checks itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The body of `/cli/initiate`.
struct DeviceAuthInitRequest {
    std::string client_id;
    std::string client_type;
    std::uint8_t schema_version = 1;
};

/// The body of each `/cli/poll`.
struct DeviceAuthPollRequest {
    std::string device_code;
    std::uint8_t schema_version = 1;
};

struct DeviceAuthInitResponse {
    /// Only an explicit false marks the answer as failed.
    std::optional<bool> success;
    /// The protocol version for the polls; absent means the one sent.
    std::optional<std::uint8_t> schema_version;
    std::optional<std::string> device_code;
    std::optional<std::string> user_code;
    std::optional<std::string> verification_uri;
    /// Wins over `verification_uri`.
    std::optional<std::string> verification_uri_complete;
    /// Seconds; absent means 300.
    std::optional<std::uint64_t> expires_in;
    /// Seconds; absent means 2, 0 means 1.
    std::optional<std::uint64_t> interval;
    /// Any JSON value describing a failure.
    std::optional<json::Value> error;
    std::optional<std::string> message;
};

struct AuthUser {
    std::optional<std::string> name;
    std::optional<std::string> email;
};

struct DeviceAuthPollResponse {
    std::optional<bool> success;
    /// "pending", "authorized", "expired" or "cancelled", compared exactly;
    /// absent means "pending".
    std::optional<std::string> status;
    /// The session token (a credential); required once authorized.
    std::optional<std::string> token;
    std::optional<AuthUser> user;
    std::optional<json::Value> error;
    std::optional<std::string> message;
};

/// The whole body of an initiate answer, whatever its HTTP status.
Result<DeviceAuthInitResponse> parse_device_auth_init_response_json(std::string_view text);

/// The whole body of a poll answer, whatever its HTTP status.
Result<DeviceAuthPollResponse> parse_device_auth_poll_response_json(std::string_view text);

}  // namespace zorla::cli

namespace zorla::json {

template <>
struct RecordInfo<cli::DeviceAuthInitRequest> {
    using R = cli::DeviceAuthInitRequest;
    static constexpr std::string_view name = "DeviceAuthInitRequest";
    static constexpr auto fields = std::tuple{
        required("clientId", &R::client_id),
        required("clientType", &R::client_type),
        required("schemaVersion", &R::schema_version),
    };
};

template <>
struct RecordInfo<cli::DeviceAuthPollRequest> {
    using R = cli::DeviceAuthPollRequest;
    static constexpr std::string_view name = "DeviceAuthPollRequest";
    static constexpr auto fields = std::tuple{
        required("deviceCode", &R::device_code),
        required("schemaVersion", &R::schema_version),
    };
};

template <>
struct RecordInfo<cli::DeviceAuthInitResponse> {
    using R = cli::DeviceAuthInitResponse;
    static constexpr std::string_view name = "DeviceAuthInitResponse";
    static constexpr auto fields = std::tuple{
        optional("success", &R::success),
        optional("schemaVersion", &R::schema_version),
        optional("deviceCode", &R::device_code),
        optional("userCode", &R::user_code),
        optional("verificationUri", &R::verification_uri),
        optional("verificationUriComplete", &R::verification_uri_complete),
        optional("expiresIn", &R::expires_in),
        optional("interval", &R::interval),
        optional("error", &R::error),
        optional("message", &R::message),
    };
};

template <>
struct RecordInfo<cli::AuthUser> {
    using R = cli::AuthUser;
    static constexpr std::string_view name = "AuthUser";
    static constexpr auto fields = std::tuple{optional("name", &R::name), optional("email", &R::email)};
};

template <>
struct RecordInfo<cli::DeviceAuthPollResponse> {
    using R = cli::DeviceAuthPollResponse;
    static constexpr std::string_view name = "DeviceAuthPollResponse";
    static constexpr auto fields = std::tuple{
        optional("success", &R::success),
        optional("status", &R::status),
        optional("token", &R::token),
        optional("user", &R::user),
        optional("error", &R::error),
        optional("message", &R::message),
    };
};

}  // namespace zorla::json
