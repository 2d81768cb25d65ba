#pragma once

// What the command-line tool exchanges with the web bridge to stop it: the
// bridge's ownership-control file (`ownership-control.json` in the state
// root), the owned POST /api/shutdown and its proof, and the answer of the
// unowned POST /api/shutdown. The tool only reads the file; the bridge
// writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The bridge's ownership-control record. The values are checked by the
/// stop sequence, not here.
struct BrokerControl {
    /// Format version; only 1 is accepted by the stop sequence.
    std::uint8_t version = 0;
    /// Compared with the `brokerId` of the bridge's health answer.
    std::string broker_id;
    /// The control token: a credential, handed back only in the
    /// `x-zorla-ownership-control` header, never printed or logged.
    std::string token;
};

struct WebShutdownData {
    /// How many managed web runs the bridge stopped.
    std::uint64_t stopped_runs = 0;
};

/// The answer of the unowned POST /api/shutdown.
struct WebShutdownResponse {
    /// Absent when the key is missing or null.
    std::optional<WebShutdownData> data;
};

/// The body of the owned POST /api/shutdown: the broker that is to stop.
struct OwnedShutdownRequest {
    std::string broker_id;
    std::uint32_t pid = 0;
    std::string started_at;
    std::uint8_t version = 1;
};

/// The answer of the owned POST /api/shutdown, which proves the drain when
/// `success` and `drained` are true and the identity is the one asked to
/// stop. Any member may be missing; one of another type fails the read.
struct OwnedShutdownProof {
    std::optional<bool> success;
    std::optional<bool> drained;
    std::optional<std::string> broker_id;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> started_at;

    bool proves(const OwnedShutdownRequest& asked) const {
        return success == true && drained == true && broker_id == asked.broker_id && pid == asked.pid &&
               started_at == asked.started_at;
    }
};

/// The whole content of `ownership-control.json`.
Result<BrokerControl> parse_broker_control_json(std::string_view text);

/// The body of a 2xx POST /api/shutdown answer.
Result<WebShutdownResponse> parse_web_shutdown_response_json(std::string_view text);

}  // namespace zorla::cli

namespace zorla::json {

template <>
struct RecordInfo<cli::BrokerControl> {
    using R = cli::BrokerControl;
    static constexpr std::string_view name = "BrokerControl";
    static constexpr auto fields = std::tuple{
        required("version", &R::version),
        required("brokerId", &R::broker_id),
        required("token", &R::token),
    };
};

template <>
struct RecordInfo<cli::OwnedShutdownRequest> {
    using R = cli::OwnedShutdownRequest;
    static constexpr std::string_view name = "OwnedShutdownRequest";
    static constexpr auto fields = std::tuple{
        required("brokerId", &R::broker_id),
        required("pid", &R::pid),
        required("startedAt", &R::started_at),
        required("version", &R::version),
    };
};

template <>
struct RecordInfo<cli::OwnedShutdownProof> {
    using R = cli::OwnedShutdownProof;
    static constexpr std::string_view name = "OwnedShutdownProof";
    // Only an object proves anything.
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        optional("success", &R::success),
        optional("drained", &R::drained),
        optional("brokerId", &R::broker_id),
        optional("pid", &R::pid),
        optional("startedAt", &R::started_at),
    };
};

template <>
struct RecordInfo<cli::WebShutdownData> {
    using R = cli::WebShutdownData;
    static constexpr std::string_view name = "WebShutdownData";
    static constexpr auto fields = std::tuple{required("stoppedRuns", &R::stopped_runs).expects("usize")};
};

template <>
struct RecordInfo<cli::WebShutdownResponse> {
    using R = cli::WebShutdownResponse;
    static constexpr std::string_view name = "WebShutdownResponse";
    static constexpr auto fields = std::tuple{optional("data", &R::data)};
};

}  // namespace zorla::json
