#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::records {

// The bodies of the local API's work and sign-in requests. The readers check
// the JSON form alone: texts are kept exactly as sent (no trimming, no case
// folding), and every rule on the values belongs to the handler.

/// Body of POST /queue.
struct EnqueueRequest {
    std::string prompt;
    std::optional<std::string> workspace;
    /// Any text is accepted; the queue decides what it means.
    std::optional<std::string> scheduled_for;
    std::optional<std::string> channel_id;
    std::optional<std::string> thread_id;
};

/// Body of POST /runs.
struct RunRequest {
    std::string prompt;
    std::optional<std::string> workspace;
    std::optional<std::string> agent_id;
    /// Further harness arguments in order; an empty array is an empty list,
    /// not absent.
    std::optional<std::vector<std::string>> extra_args;
    /// The requested harness exactly as sent; absent selects the default.
    std::optional<std::string> harness;
    std::optional<std::string> channel_id;
    std::optional<std::string> thread_id;
};

/// Body of POST /auth/login.
struct LoginRequest {
    std::string email;
};

/// The fields of a `RunRequest` object in declaration order, and the case
/// of a key that is skipped.
enum class RunRequestField : std::uint8_t {
    prompt,
    workspace,
    agent_id,
    extra_args,
    harness,
    channel_id,
    thread_id,
    skipped,
};

/// Each reads one whole document (object or sequence form) as its record.
Result<EnqueueRequest> deserialize_enqueue_request(std::string_view document);
Result<RunRequest> deserialize_run_request(std::string_view document);
Result<LoginRequest> deserialize_login_request(std::string_view document);

/// Maps a key of a `RunRequest` object to its field by exact, case-sensitive
/// comparison; any other key (snake_case forms included) is `skipped`.
RunRequestField match_run_request_field(std::string_view key);

/// The sign-in body that the command-line tool and the desktop shell send:
/// compact `{"email":"…"}` and nothing else.
void serialize_login_request(const LoginRequest& request, std::string& out);

/// Writers for clients and tests: every key in declaration order, absent
/// fields as null.
void serialize_enqueue_request(const EnqueueRequest& request, std::string& out, json::Style style);
void serialize_run_request(const RunRequest& request, std::string& out, json::Style style);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::EnqueueRequest> {
    using R = records::EnqueueRequest;
    static constexpr std::string_view name = "EnqueueRequest";
    static constexpr auto fields = std::tuple{
        required("prompt", &R::prompt),
        optional("workspace", &R::workspace),
        optional("scheduledFor", &R::scheduled_for),
        defaulted("channelId", &R::channel_id),
        defaulted("threadId", &R::thread_id),
    };
};

template <>
struct RecordInfo<records::RunRequest> {
    using R = records::RunRequest;
    static constexpr std::string_view name = "RunRequest";
    static constexpr auto fields = std::tuple{
        required("prompt", &R::prompt),
        optional("workspace", &R::workspace),
        optional("agentId", &R::agent_id),
        optional("extraArgs", &R::extra_args),
        defaulted("harness", &R::harness),
        defaulted("channelId", &R::channel_id),
        defaulted("threadId", &R::thread_id),
    };
};

template <>
struct RecordInfo<records::LoginRequest> {
    using R = records::LoginRequest;
    static constexpr std::string_view name = "LoginRequest";
    static constexpr auto fields = std::tuple{
        required("email", &R::email),
    };
};

}  // namespace zorla::json
