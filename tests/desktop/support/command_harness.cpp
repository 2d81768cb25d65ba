#include "desktop/support/command_harness.hpp"

#include <chrono>
#include <future>

#include "json/writer.hpp"

namespace zorla::testing {

namespace core = desktop::core;

std::string answer_text(const core::CommandAnswer& answer) {
    return answer.ok() ? "ok " + json::to_text(*answer) : answer.error().to_string();
}

CommandHarness::CommandHarness(DesktopFixture& desktop)
    : m_desktop(desktop), m_pool(4), m_router(desktop.shell(), m_pool.get_executor()) {}

CommandHarness::~CommandHarness() { m_pool.join(); }

std::string CommandHarness::call(std::string_view name, const json::Value& arguments, std::string_view window) {
    auto answered = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = answered->get_future();
    core::CommandCall call;
    call.name = std::string(name);
    call.arguments = arguments;
    call.window_label = std::string(window);
    call.reply = [answered](core::CommandAnswer reply) { answered->set_value(answer_text(reply)); };
    if (!m_router.route_desktop_command(std::move(call))) return "not routed";
    // Commands may wait for work they posted to the main thread.
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        m_desktop.ui().run_main_thread();
    }
    return answer.get();
}

}  // namespace zorla::testing
