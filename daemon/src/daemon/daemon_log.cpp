#include "daemon/daemon_log.hpp"

#include "platform/text_file.hpp"

namespace zorla::daemon {

RunLogResponse read_daemon_log(const state::StateLayout& layout) {
    RunLogResponse response;
    response.success = true;
    response.path = layout.server_log.string();
    if (auto text = platform::read_text_file(layout.server_log); text.ok()) response.content = std::move(*text);
    return response;
}

}  // namespace zorla::daemon
