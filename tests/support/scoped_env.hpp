#pragma once

#include <optional>
#include <string>

namespace zorla::testing {

/// Sets (or, with std::nullopt, removes) one environment variable for the
/// guard's lifetime and restores the previous state when it ends. Tests
/// only; not for use while other threads read the environment.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

}  // namespace zorla::testing
