#pragma once

// Hands web-view commands of a test's shell to its router, as the command
// bridge does once the access list admitted them, and waits for the
// answer, running the fake main thread meanwhile (some commands wait for
// it).

#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/core/command_router.hpp"
#include "desktop/support/desktop_fixture.hpp"

namespace zorla::testing {

class CommandHarness {
public:
    explicit CommandHarness(DesktopFixture& desktop);
    ~CommandHarness();

    /// The answer as text: "ok <compact JSON>" or the failure text;
    /// "not routed" for a name the router declines (it never answers one).
    std::string call(std::string_view name, const json::Value& arguments,
                     std::string_view window = desktop::core::k_main_window);

    desktop::core::CommandRouter& router() { return m_router; }

private:
    DesktopFixture& m_desktop;
    asio::thread_pool m_pool;
    desktop::core::CommandRouter m_router;
};

/// An answer as `CommandHarness::call` writes it.
std::string answer_text(const desktop::core::CommandAnswer& answer);

}  // namespace zorla::testing
