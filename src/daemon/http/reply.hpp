#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "records/local_api_replies.hpp"

namespace zorla::daemon::http {

/// One answer of the local API: the status code and the compact JSON body.
struct Reply {
    std::uint16_t status = 200;
    std::string body;
    /// What the request holds until its answer is out (a private request's
    /// active-work slot): keep the Reply alive until the response has been
    /// written, then drop it.
    std::shared_ptr<void> hold{};
};

/// A reply whose body is the compact form of `value` (a record, a list, a
/// generic value…).
template <class T>
Reply json_reply(std::uint16_t status, const T& value) {
    return Reply{status, json::to_compact(value)};
}

inline Reply lifecycle_reply(std::uint16_t status, bool success, std::string message) {
    return json_reply(status, records::LifecycleResponse{success, std::move(message)});
}

}  // namespace zorla::daemon::http
