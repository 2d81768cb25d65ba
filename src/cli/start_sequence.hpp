#pragma once

// Bringing up the local services: the daemon, the analytics service and the
// web bridge, each found running or started and waited for within the
// readiness window, then optionally the tray program and the browser.
// `zorla start`, `zorla open`, `zorla restart` and the desktop shell run the
// same routine. Everything blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <optional>

#include "cli/command_output.hpp"
#include "install/web_server.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

enum class OpenUi { no, yes };
enum class StartTray { no, yes };

/// The pause between two readiness probes.
inline constexpr std::chrono::milliseconds k_ready_poll{200};

/// `util::wait_until` the web bridge's health answer at host:port, probing
/// every `k_ready_poll`.
bool wait_for_web_server(std::chrono::milliseconds window, std::string_view host, std::uint16_t port);

/// `zorla analytics-start`: already running (this state directory's
/// service answers there), started, or not ready in time (standard error,
/// status 1; the process is left running). An analytics service of another
/// state directory on the port is an error: "Another Zorla data folder owns
/// this analytics address. Choose another port or close that instance; it
/// was left running."
Result<CommandOutput> start_analytics(const state::StateLayout& layout, std::string_view host, std::uint16_t port);

/// `zorla serve`: refuses an incompatible bridge of this data folder and a
/// bridge of another one; already running, web build missing (status 1),
/// started, or not ready in time (status 1).
Result<CommandOutput> start_web_server(const state::StateLayout& layout, std::string_view host, std::uint16_t port,
                                       const std::optional<std::filesystem::path>& server_script, install::DevMode dev);

/// The shared start routine on already planned settings: the daemon (moved
/// past the web port when both are equal), the analytics service on
/// `analytics_port`, the web bridge when `openUrl` is a loopback address,
/// then the tray step and the browser step when asked. Only this state
/// directory's services count as running. A started daemon that ends
/// before it answers is reported at once, with the last lines it wrote to
/// `server.log`. Without a display the browser step gives the address to
/// open instead. Every text goes to standard output; the exit status is 1
/// after a soft failure. An error of a step ends the routine; services
/// already started keep running. REQUIRES: the caller holds the state
/// directory's start lock (`take_start_lock`).
Result<CommandOutput> run_service_start(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                        std::uint16_t analytics_port, OpenUi open_ui, StartTray start_tray);

/// `zorla start` and `zorla open`: plans the ports, then runs the routine.
/// REQUIRES: the caller holds the start lock.
Result<CommandOutput> start_daemon(const state::StateLayout& layout, const state::ZorlaConfig& settings, OpenUi open_ui,
                                   StartTray allow_tray);

}  // namespace zorla::cli
