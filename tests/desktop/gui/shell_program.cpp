// The desktop shell `varnholt_zorla` as a user meets it on a desktop
// without a tray host (no status notifier watcher on the session bus, as on
// GNOME without an extension): the real program brings up the real local
// services of a state directory of its own, and is driven from outside as
// assistive technology drives it, through the accessibility bus. Closing
// the window hides it and the log says once how to get it back and how to
// quit; a second launch brings it back; File ▸ Quit Varnholt Zorla stops
// the services and ends the program.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/messages.hpp"
#include "desktop/gui/accessibility_bus.hpp"
#include "desktop/support/stand_ins.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AccessibilityBus;

/// How often `text` occurs in `haystack`.
std::size_t occurrences(const std::string& haystack, const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
    return count;
}

class ShellProgram : public ::testing::Test {
protected:
    ShellProgram() : m_layout(state::state_layout_for_root(m_dir.path() / "state")) {
        // Node.js as the build finds it, reporting a version the checks take.
        const fs::path built_node = fs::path(ZORLA_BIN_DIR) / "node";
        const std::string node = fs::exists(built_node) ? built_node.string() : "node";
        bootstrap::stand_ins::write_script(
            m_dir.path() / "node", "[ \"$1\" = --version ] && { echo v24.0.0; exit 0; }\nexec " + node + " \"$@\"\n");
        fs::create_directories(m_layout.root);
        // Ports of its own for the three services.
        const std::uint16_t web = testing::released_loopback_port();
        const std::uint16_t daemon = testing::released_loopback_port();
        const std::uint16_t analytics = testing::released_loopback_port();
        std::ofstream(m_layout.config_file) << R"({"port":)" << daemon << R"(,"openUrl":"http://127.0.0.1:)" << web
                                            << "\"}";
        std::ofstream(m_layout.analytics_file) << R"({"pid":0,"host":"127.0.0.1","port":)" << analytics
                                               << R"(,"url":"x","startedAt":"x"})";
        m_environment = {{"HOME", (m_dir.path() / "home").string()},
                         {"VARNHOLT_ZORLA_HOME", m_layout.root.string()},
                         {"VARNHOLT_USER_CONFIG_PATH", (m_dir.path() / "user.json").string()},
                         {"VARNHOLT_ZORLA_ADMIN_CONFIG", (m_dir.path() / "no-admin.json").string()},
                         {"VARNHOLT_ZORLA_NODE", (m_dir.path() / "node").string()},
                         {"VARNHOLT_ZORLA_READY_TIMEOUT_MS", "20000"},
                         {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    ~ShellProgram() override {
        if (m_shell && !m_shell->wait(0ms)) {
            m_shell->signal(SIGKILL);
            m_shell->wait_to_end();
        }
        // Whatever the test left running of the services.
        testing::run_program({testing::program_path("zorla"), "stop"}, {}, m_environment);
    }

    testing::ChildOptions options(const fs::path& log) const {
        testing::ChildOptions child;
        child.input = testing::ChildStream::null_device();
        child.output = testing::ChildStream::file(log);
        child.error = testing::ChildStream::file(log);
        for (const auto& [name, value] : m_environment) child.environment[name] = value;
        return child;
    }

    /// Starts the shell as `make start` does, its output in desktop.log.
    void start_shell() {
        m_shell = std::make_unique<testing::Child>(std::vector<std::string>{testing::program_path("varnholt_zorla")},
                                                   options(log_path()));
        ASSERT_TRUE(m_shell->started());
    }

    /// A second launch, to its end.
    std::optional<int> launch_again() {
        testing::Child second({testing::program_path("varnholt_zorla")}, options(m_dir.path() / "second.log"));
        return second.wait(30s);
    }

    fs::path log_path() const { return m_dir.path() / "desktop.log"; }
    std::string log() const { return testing::read_file(log_path()); }

    /// The shell's widget named `name` with the role `role`.
    std::optional<AccessibilityBus::Node> widget(const std::string& role, const std::string& name) {
        for (const AccessibilityBus::Widget& found : m_accessibility.widgets(m_shell->pid())) {
            if (found.role == role && found.name == name) return found.node;
        }
        return std::nullopt;
    }
    bool main_showing() {
        const auto window = widget("frame", "Varnholt Zorla");
        return window && m_accessibility.showing(*window);
    }
    /// Presses the menu item `name` of the shell's menu bar.
    bool press_menu_item(const std::string& name) {
        const auto item = widget("menu item", name);
        return item && m_accessibility.press(*item);
    }

    testing::TempDir m_dir;
    state::StateLayout m_layout;
    std::map<std::string, std::string> m_environment;
    AccessibilityBus m_accessibility;
    std::unique_ptr<testing::Child> m_shell;
};

TEST_F(ShellProgram, WithoutATrayHostTheWindowComesBackAndFileQuitEndsEverything) {
    if (!m_accessibility.ready()) GTEST_SKIP() << "the session has no accessibility bus (at-spi2-core)";
    start_shell();
    // Up: the services answer and the shell recorded itself as their
    // controller.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(m_layout.tray_file); }, 90s)) << log();
    ASSERT_TRUE(testing::eventually([&] { return main_showing(); }, 30s)) << log();
    auto daemon = state::read_daemon_record(m_layout);
    ASSERT_TRUE(daemon.ok() && daemon->has_value()) << log();
    const pid_t daemon_pid = static_cast<pid_t>((*daemon)->pid);

    // Closing the window hides it; the log says how to get it back and
    // how to quit, once however often it is closed.
    const std::string told(core::messages::k_no_tray_host);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(press_menu_item("Close Window"));
        ASSERT_TRUE(testing::eventually([&] { return !main_showing(); }, 30s));
        EXPECT_TRUE(testing::eventually([&] { return occurrences(log(), told) == 1; }, 10s)) << log();
        // A second launch brings it back.
        EXPECT_EQ(launch_again(), std::optional<int>(0));
        ASSERT_TRUE(testing::eventually([&] { return main_showing(); }, 30s));
    }
    EXPECT_EQ(occurrences(log(), told), 1U) << log();

    // File ▸ Quit Varnholt Zorla: the services stop, then the program ends
    // with status 0.
    ASSERT_TRUE(press_menu_item("Quit Varnholt Zorla"));
    EXPECT_EQ(m_shell->wait(60s), std::optional<int>(0)) << log();
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(m_layout.daemon_file); }, 30s));
    EXPECT_TRUE(testing::eventually([&] { return ::kill(daemon_pid, 0) != 0; }, 30s));
}

}  // namespace
}  // namespace zorla::desktop

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
