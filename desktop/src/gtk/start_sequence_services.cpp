/*
 * Supplies the shell's desktop services by running the command-line start and stop sequences.
 * Bringing services up loads the effective configuration with the overrides, starts the daemon
 * without opening the UI or the tray, and yields the configured web UI address. Actions accept
 * only start and stop. Each call reloads the configuration, so nothing is kept between calls.
 */
#include "gtk/start_sequence_services.hpp"

#include "cli/start_sequence.hpp"
#include "cli/stop_sequence.hpp"
#include "platform/standard_error.hpp"
#include "state/config.hpp"

namespace zorla::desktop::gtk {

namespace {

class StartSequenceServices final : public core::DesktopServices {
public:
    Result<std::optional<std::string>> bootstrap_desktop_services(
        core::Shell&, const state::StateLayout& layout, const records::PartialZorlaConfig& overrides) override {
        auto settings = state::load_effective_config(layout, overrides);
        if (!settings.ok()) return std::move(settings).error();
        auto started = cli::start_daemon(layout, *settings, cli::OpenUi::no, cli::StartTray::no);
        if (!started.ok()) return std::move(started).error();
        if (!started->stderr_text.empty()) platform::write_error_line(started->stderr_text);
        // A non-zero exit is a failure even though the start call itself succeeded; its standard
        // error text was already written out above.
        if (started->exit_code != 0) return Error::message("the local services did not start");
        return std::optional<std::string>(settings->open_url);
    }

    Result<std::string> run_desktop_service_action(core::Shell&, const state::StateLayout& layout,
                                                   const records::PartialZorlaConfig& overrides,
                                                   bootstrap::DesktopServiceAction action) override {
        using bootstrap::DesktopServiceAction;
        // Any other action is refused before the configuration is read.
        if (action != DesktopServiceAction::stop && action != DesktopServiceAction::start) {
            return Error::message("service actions are not available in this build");
        }
        auto settings = state::load_effective_config(layout, overrides);
        if (!settings.ok()) return std::move(settings).error();
        auto done = action == DesktopServiceAction::stop
                        ? cli::stop_daemon(layout, *settings)
                        : cli::start_daemon(layout, *settings, cli::OpenUi::no, cli::StartTray::no);
        if (!done.ok()) return std::move(done).error();
        // The failure message prefers standard error and falls back to standard output only when
        // standard error is empty.
        if (done->exit_code != 0) return Error::message(done->stderr_text.empty() ? done->stdout_text : done->stderr_text);
        return done->stdout_text;
    }
};

}  // namespace

std::shared_ptr<core::DesktopServices> start_sequence_services() { return std::make_shared<StartSequenceServices>(); }

}  // namespace zorla::desktop::gtk
