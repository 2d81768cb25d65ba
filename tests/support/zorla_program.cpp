#include "support/zorla_program.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zorla::testing {

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

ZorlaProgram::ZorlaProgram() : m_web(free_port()), m_daemon(free_port()), m_analytics(free_port()) {
    // A record of a gone analytics service steers the planner to the test's
    // own analytics port.
    write_file(state() / "analytics.json", "{\"pid\":0,\"host\":\"127.0.0.1\",\"port\":" + std::to_string(m_analytics) +
                                               ",\"url\":\"x\",\"startedAt\":\"x\"}\n");
}

ProcessResult ZorlaProgram::run(std::vector<std::string> arguments, std::map<std::string, std::string> extra) const {
    std::vector<std::string> argv{program_path("zorla"), "--open-url", web_url(), "--port", std::to_string(m_daemon)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::map<std::string, std::string> environment{
        {"HOME", (m_dir / "home").string()},
        {"VARNHOLT_ZORLA_HOME", state().string()},
        {"VARNHOLT_USER_CONFIG_PATH", user_config().string()},
        {"VARNHOLT_ZORLA_ADMIN_CONFIG", (m_dir / "no-admin.json").string()},
        {"VARNHOLT_ZORLA_TRAY", (m_dir / "no-tray").string()},
        {"VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", ""},
        {"VARNHOLT_ZORLA_DESKTOP_SHELL", ""},
    };
    for (auto& [name, value] : extra) environment[name] = value;
    return run_program(argv, {}, environment);
}

}  // namespace zorla::testing
