#include "support/zorla_program.hpp"

#include "support/http_client.hpp"

namespace zorla::testing {

ZorlaProgram::ZorlaProgram()
    : m_web(released_loopback_port()), m_daemon(released_loopback_port()), m_analytics(released_loopback_port()) {
    // A record of a gone analytics service steers the planner to the test's
    // own analytics port.
    write_file(state() / "analytics.json", "{\"pid\":0,\"host\":\"127.0.0.1\",\"port\":" + std::to_string(m_analytics) +
                                               ",\"url\":\"x\",\"startedAt\":\"x\"}\n");
    // The tray program of a test ends at once: the real one beside zorla
    // would stay in the tray of a developer's display.
    write_file(tray_stand_in(), "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(tray_stand_in(), std::filesystem::perms(0755));
}

ProcessResult ZorlaProgram::run(std::vector<std::string> arguments, std::map<std::string, std::string> extra) const {
    std::vector<std::string> argv{program_path("zorla"), "--open-url", web_url(), "--port", std::to_string(m_daemon)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> environment{
        {"HOME", (m_dir / "home").string()},
        {"VARNHOLT_ZORLA_HOME", state().string()},
        {"VARNHOLT_USER_CONFIG_PATH", user_config().string()},
        {"VARNHOLT_ZORLA_ADMIN_CONFIG", (m_dir / "no-admin.json").string()},
        {"VARNHOLT_ZORLA_TRAY", tray_stand_in().string()},
        {"VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", ""},
        {"VARNHOLT_ZORLA_DESKTOP_SHELL", ""},
    };
    for (auto& [name, value] : extra) environment[name] = value;
    return run_program(argv, {}, environment);
}

}  // namespace zorla::testing
