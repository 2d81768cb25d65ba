#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

/// The machine's proxy settings, which nothing a test does may go through.
inline constexpr const char* k_proxy_variables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                    "all_proxy",   "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

/// Removes every proxy variable for the guard's lifetime.
class WithoutProxies {
public:
    WithoutProxies();
    WithoutProxies(const WithoutProxies&) = delete;
    WithoutProxies& operator=(const WithoutProxies&) = delete;

private:
    std::vector<std::unique_ptr<ScopedEnv>> m_removed;
};

}  // namespace zorla::testing
