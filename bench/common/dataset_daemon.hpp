#pragma once

// What the benchmarks that drive the real daemon over its local API share:
// a signed-in dataset and the daemon on it (its own state directory, an
// ephemeral port, requests that carry the dataset's context), and the
// quantiles of their samples.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::bench {

/// The value at quantile `q` of `samples` (nearest rank); 0 without any.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::min(samples.size(), std::max<std::size_t>(rank, 1)) - 1];
}

struct DatasetDaemon {
    zorla::testing::TempDir dir;
    zorla::testing::OwnershipFixture ownership;
    std::unique_ptr<zorla::testing::DaemonProcess> daemon;
    std::uint16_t port = 0;

    /// Lays the dataset out, lets `fill(state_dir)` write its files, and
    /// starts the daemon as `name` with `environment` added to what it
    /// needs. False (with the reason on standard error) when it failed.
    template <class Fill>
    bool start(const std::string& name, Fill fill, std::map<std::string, std::string> environment = {}) {
        auto made = zorla::testing::make_ownership_fixture(dir / "home");
        if (!made.ok()) {
            std::cerr << name << ": " << made.error().to_string() << '\n';
            return false;
        }
        ownership = *made;
        fill(ownership.state_dir);
        environment["VARNHOLT_USER_CONFIG_PATH"] = ownership.user_config_path.string();
        daemon = std::make_unique<zorla::testing::DaemonProcess>(
            ownership.state_root, std::vector<std::string>{"--port", "0"}, dir.path(), name, environment);
        auto serving = daemon->wait_until_serving();
        if (!serving) {
            std::cerr << name << ": the daemon did not start: " << daemon->standard_error() << '\n';
            return false;
        }
        port = *serving;
        return true;
    }

    /// One request with the dataset's context and `body`.
    std::string request(const std::string& method, const std::string& path, const std::string& body = {}) const {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zorla-context: " + ownership.generation +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

}  // namespace zorla::bench
