/*
 * Builds and opens one web-view window per information section. `information_window_label` gives
 * each section its window key. `information_window_request` turns the web UI address into that
 * section's page address and picks the window's title and size. `open_about_window` first looks
 * the label up among the open windows. Only when no such window exists does it read the shell's
 * current address, parse it and build the window through the tray UI.
 */
#include "desktop/tray/about_window.hpp"

#include "desktop/core/environment.hpp"

namespace zorla::desktop::tray {

namespace {

constexpr std::string_view k_still_starting = "The local Zorla service is still starting.";

}  // namespace

std::string information_window_label(core::InformationSection section) {
    return "info-" + std::string(core::information_section_name(section));
}

InformationWindowRequest information_window_request(core::InformationSection section, const util::Url& bridge) {
    InformationWindowRequest request;
    request.section = section;
    request.label = information_window_label(section);
    util::Url url = bridge;
    url.opaque_path = false;
    url.path = {"app-info", std::string(core::information_section_name(section))};
    url.query.reset();
    url.fragment.reset();
    request.url = util::serialize_url(url);
    switch (section) {
    case core::InformationSection::about: request.title = "About Varnholt Zorla"; break;
    case core::InformationSection::policies: request.title = "Policies"; break;
    case core::InformationSection::changelog: request.title = "Changelog"; break;
    case core::InformationSection::licenses: request.title = "Third-party licenses"; break;
    }
    // The about section gets a fixed 520×600 window that cannot be resized. Every other section
    // gets a larger window that can be resized.
    if (section == core::InformationSection::about) {
        request.width = 520;
        request.height = 600;
        request.min_width = 480;
        request.min_height = 480;
        request.resizable = false;
    } else {
        request.width = 720;
        request.height = 720;
        request.min_width = 540;
        request.min_height = 480;
        request.resizable = true;
    }
    request.user_agent = core::desktop_user_agent();
    return request;
}

Result<void> open_about_window(core::Shell& shell, TrayUi& ui, core::InformationSection section) {
    const std::string label = information_window_label(section);
    core::UiPort& windows = shell.ui();
    // An open window is reused rather than rebuilt, so each label has at most one window. Each
    // step returns at its first failure, so later steps run only on a window that is showing.
    if (windows.has_window(label)) {
        if (auto shown = windows.show_window(label); !shown.ok()) return shown;
        if (auto restored = windows.unminimize_window(label); !restored.ok()) return restored;
        return windows.focus_window(label);
    }
    const std::optional<std::string> bridge_url = shell.bridge_url.get();
    // The address is read only when a new window is needed, so reopening an existing window works
    // even before the service has started.
    if (!bridge_url) return Error::message(std::string(k_still_starting));
    auto parsed = util::parse_url(*bridge_url);
    if (!parsed.ok()) return Error::message(parsed.error().to_string());
    if (auto built = ui.build_information_window(information_window_request(section, *parsed)); !built.ok()) {
        return built;
    }
    // Focus is requested again after building, so a new window comes to the front just as a reused
    // one does.
    return windows.focus_window(label);
}

}  // namespace zorla::desktop::tray
