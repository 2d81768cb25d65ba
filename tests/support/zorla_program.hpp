#pragma once

// Runs the real `zorla` program with a state directory, home, user
// configuration and service ports of the test's own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {

class ZorlaProgram {
public:
    ZorlaProgram();

    std::filesystem::path state() const { return m_dir / "state"; }
    std::filesystem::path user_config() const { return m_dir / "user.json"; }
    /// The tray program `zorla start` starts here: a script that ends at once.
    std::filesystem::path tray_stand_in() const { return m_dir / "tray-stand-in"; }
    std::string web_url() const { return "http://127.0.0.1:" + std::to_string(m_web); }
    std::string daemon_url() const { return "http://127.0.0.1:" + std::to_string(m_daemon); }

    /// `zorla --open-url <web> --port <daemon> <arguments>`; `extra`
    /// entries are added to (or replace) the program's environment.
    ProcessResult run(std::vector<std::string> arguments, std::map<std::string, std::string> extra = {}) const;

    std::uint16_t m_web;
    std::uint16_t m_daemon;
    std::uint16_t m_analytics;
    TempDir m_dir;
};

}  // namespace zorla::testing
