/*
 * Describes and opens the tray's information windows, one per section, each labelled "info-" plus
 * the section name. Opening reuses an existing window by showing, unminimising and focusing it.
 * Otherwise it needs the shell's bridge address, derives the window's page from it, and has the
 * tray UI build the window before focusing it.
 */
#include "tray/about_window.hpp"

#include "core/environment.hpp"

namespace zorla::desktop::tray {

namespace {

constexpr std::string_view k_still_starting = "The local Zorla service is still starting.";

}  // namespace

std::string information_window_label(core::InformationSection section) {
    return "info-" + std::string(core::information_section_name(section));
}

InformationWindowSpec information_window_spec(core::InformationSection section, const util::Url& bridge) {
    InformationWindowSpec spec;
    spec.section = section;
    spec.label = information_window_label(section);
    // The page keeps the bridge's scheme, host and port but replaces the path with
    // app-info/<section name> and drops query and fragment. Clearing opaque_path makes the
    // segments serialise as a hierarchical path.
    util::Url url = bridge;
    url.opaque_path = false;
    url.path = {"app-info", std::string(core::information_section_name(section))};
    url.query.reset();
    url.fragment.reset();
    spec.url = util::serialize_url(url);
    switch (section) {
    case core::InformationSection::about: spec.title = "About Varnholt Zorla"; break;
    case core::InformationSection::policies: spec.title = "Policies"; break;
    case core::InformationSection::changelog: spec.title = "Changelog"; break;
    case core::InformationSection::licenses: spec.title = "Third-party licenses"; break;
    }
    // About gets a smaller fixed-size window; every other section gets a larger resizable one.
    if (section == core::InformationSection::about) {
        spec.width = 520;
        spec.height = 600;
        spec.min_width = 480;
        spec.min_height = 480;
        spec.resizable = false;
    } else {
        spec.width = 720;
        spec.height = 720;
        spec.min_width = 540;
        spec.min_height = 480;
        spec.resizable = true;
    }
    spec.user_agent = core::desktop_user_agent();
    return spec;
}

Result<void> open_about_window(core::Shell& shell, TrayUi& ui, core::InformationSection section) {
    const std::string label = information_window_label(section);
    core::UiPort& windows = shell.ui();
    if (windows.has_window(label)) {
        // Each step returns its error at once, so a failed show skips unminimising and focusing.
        if (auto shown = windows.show_window(label); !shown.ok()) return shown;
        if (auto restored = windows.unminimize_window(label); !restored.ok()) return restored;
        return windows.focus_window(label);
    }
    const std::optional<std::string> bridge_url = shell.bridge_url.get();
    // Without a bridge address the call fails with the still-starting message and builds nothing.
    if (!bridge_url) return Error::message(std::string(k_still_starting));
    auto parsed = util::parse_url(*bridge_url);
    if (!parsed.ok()) return Error::message(parsed.error().to_string());
    if (auto built = ui.build_information_window(information_window_spec(section, *parsed)); !built.ok()) return built;
    return windows.focus_window(label);
}

}  // namespace zorla::desktop::tray
