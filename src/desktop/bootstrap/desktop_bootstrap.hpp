#pragma once

// The desktop shell's start of the local services: up to five attempts,
// each planning the ports, checking the installation, running the shared
// start routine without its tray and browser steps and, for a loopback UI
// address, waiting for the web UI; on success the shell is recorded as the
// controller and the UI address handed back, on failure the user is shown
// the start-up error dialog and chooses to retry, open the state folder or
// quit. Everything blocks the calling thread (the start-up thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/bootstrap/startup_dialog.hpp"
#include "cli/doctor.hpp"
#include "cli/tray_record.hpp"
#include "records/config_layer.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::desktop::bootstrap {

/// Attempts in all; a Retry after the last one ends the start.
inline constexpr std::uint32_t k_start_attempts = 5;

inline constexpr std::string_view k_title_ports = "Varnholt Zorla could not prepare its local services";
inline constexpr std::string_view k_title_checks = "Varnholt Zorla cannot start";
inline constexpr std::string_view k_title_start = "Varnholt Zorla could not start its local services";
inline constexpr std::string_view k_title_not_ready = "Varnholt Zorla started but the app did not become ready";
inline constexpr std::string_view k_title_late_services = "Services became ready after the launcher readiness window";

/// What the bootstrap needs of the desktop: the dialog, the file manager,
/// and whom to tell how far the start has come. The shell's own runs the
/// helper mode of its program and `xdg-open`; tests script both.
class BootstrapHost {
public:
    virtual ~BootstrapHost() = default;
    /// Shows the block and waits for the answer (`quit` when it cannot be
    /// shown).
    virtual StartupDialogChoice show_startup_error_dialog(const StartupBlock& block) = 0;
    /// Starts the file manager on `folder` without waiting for it; a
    /// failure is dropped.
    virtual void open_state_folder(const std::filesystem::path& folder) = 0;
    /// The start reached `stage`: `blocked` just before a failed attempt's
    /// dialog is shown, `starting` as the attempt after a Retry begins.
    virtual void startup_stage(StartupStage stage) = 0;
};

/// Told how far the start has come (on the bootstrap's thread).
using StartupStageObserver = std::function<void(StartupStage stage)>;

/// The shell's host: the dialog through `dialog` (the program's own helper
/// mode by default), the folder through `xdg-open`, the stages to
/// `on_stage` (none by default).
class ProcessBootstrapHost final : public BootstrapHost {
public:
    explicit ProcessBootstrapHost(StartupDialogCommand dialog = own_startup_dialog_command(),
                                  StartupStageObserver on_stage = {})
        : m_dialog(std::move(dialog)), m_on_stage(std::move(on_stage)) {}
    StartupDialogChoice show_startup_error_dialog(const StartupBlock& block) override;
    void open_state_folder(const std::filesystem::path& folder) override;
    void startup_stage(StartupStage stage) override;

private:
    StartupDialogCommand m_dialog;
    StartupStageObserver m_on_stage;
};

/// "Logs: " texts end with the state directory as the system writes it.
std::string logs_location(const state::StateLayout& layout);

/// The message of failed checks: one "• <label>: <detail>" line per failing
/// check (and "   <hint>" under it when there is one), then "\n\nRun `zorla
/// doctor` for the full report.\nLogs: <state directory>".
std::string failed_checks_message(const cli::DoctorReport& report, const state::StateLayout& layout);

/// The message when the web UI did not answer: the start's texts trimmed
/// (and "\n\n" when any), then "The web app at http://<host>:<port> did not
/// answer within <whole seconds> seconds.\n\nLogs: <state directory>\n
/// web-server.log, server.log, and analytics.log contain the details."
std::string web_ui_silent_message(std::string_view start_output, std::string_view host, std::uint16_t ui_port,
                                  std::chrono::milliseconds window, const state::StateLayout& layout);

/// The controller record of a start that handed back `open_url`: this
/// process, the daemon's recorded host and port (else the configured ones,
/// the port moved past the UI port when both are equal), the time now.
cli::TrayRecord controller_record(const state::StateLayout& layout, const state::ZorlaConfig& loaded,
                                  std::string open_url);

/// The whole start. The UI address once the services are up; none when the
/// user quit, the dialog could not be shown or the attempts ran out; an
/// error (before any attempt) when the configuration does not load.
Result<std::optional<std::string>> bootstrap_desktop_services(const state::StateLayout& layout,
                                                              const records::PartialZorlaConfig& overrides,
                                                              BootstrapHost& host);

}  // namespace zorla::desktop::bootstrap
