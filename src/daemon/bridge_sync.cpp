/*
 * Hands the channels state to the local web bridge whose address is recorded in the service's
 * state root. Nothing is sent unless the recorded URL is plain http to a loopback name and the
 * ownership context is current and allowed to write. Ownership is checked again after the request,
 * so a context change during the blocking call turns the bridge's status into an error.
 */
#include "daemon/bridge_sync.hpp"

#include "api/loopback_client.hpp"
#include "daemon/context/messages.hpp"
#include "json/record.hpp"
#include "state/records.hpp"
#include "util/url.hpp"

namespace zorla::daemon {

namespace {

bool is_loopback_bridge_host(std::string_view host) {
    return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

}  // namespace

Result<std::uint16_t> sync_channels_with_bridge(const ServiceContext& context, const state::OwnershipContext& ownership,
                                                const records::ChannelsState& state,
                                                std::chrono::milliseconds timeout) {
    auto record = state::read_web_server_record(context.layout);
    // A reader error is passed on; an empty record means there is no bridge to talk to.
    if (!record.ok()) return std::move(record).error();
    if (!record->has_value()) return Error::message(std::string(messages::k_bridge_unavailable));

    auto url = util::parse_url((*record)->url);
    if (!url.ok()) return std::move(url).error();
    if (url->scheme != "http" || !is_loopback_bridge_host(url->host) || !url->username.empty() ||
        !url->password.empty()) {
        return Error::message(std::string(messages::k_invalid_bridge_origin));
    }

    // Checked before any network traffic, so a stale or read-only context never reaches the
    // bridge.
    if (!ownership.can_write || !state::ownership_context_unchanged(context.layout, ownership)) {
        return Error::message(std::string(messages::k_context_changed_short));
    }

    // A URL without a port falls back to the http default, or 80 if that lookup gives nothing.
    const std::uint16_t port = url->port.value_or(util::default_port("http").value_or(80));
    auto status = api::post_loopback_json(url->host, port, k_bridge_channels_sync_path,
                                          {{"x-zorla-context", ownership.generation}}, json::to_compact(state),
                                          timeout);
    // Any status, including a non-2xx one, is a success here; only a failed request is an error.
    if (!status.ok()) return status;
    // The context may have changed while the request blocked; the bridge's status is then
    // discarded.
    if (!state::ownership_context_unchanged(context.layout, ownership)) {
        return Error::message(std::string(messages::k_context_changed_short));
    }
    return status;
}

}  // namespace zorla::daemon
