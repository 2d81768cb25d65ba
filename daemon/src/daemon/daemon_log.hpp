#pragma once

#include "daemon/replies.hpp"
#include "state/layout.hpp"

namespace zorla::daemon {

/// GET /logs: the whole `server.log` of `layout` (no size limit) with its
/// path as display text; `success` is always true and `content` empty when
/// the file is missing, unreadable or not UTF-8. Any thread.
RunLogResponse read_daemon_log(const state::StateLayout& layout);

}  // namespace zorla::daemon
