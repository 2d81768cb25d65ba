/*
 * Swaps an environment variable for the life of a scope. It remembers whether the variable was set
 * and to what, so the destructor restores the exact earlier state, including absence.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <utility>

namespace zorla::testing {

namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* previous = std::getenv(m_name.c_str())) m_previous = previous;
    set_or_unset(m_name, value);
}

ScopedEnv::~ScopedEnv() { set_or_unset(m_name, m_previous); }

WithoutProxies::WithoutProxies() {
    // Each proxy variable is unset under its own guard and restored when m_removed is destroyed.
    for (const char* name : k_proxy_variables) m_removed.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

}  // namespace zorla::testing
