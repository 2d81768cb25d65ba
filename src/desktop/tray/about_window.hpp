#pragma once

// The information windows (about, policies, changelog, licenses): each
// section has one small web-view window of its own, labelled "info-" plus
// the section name, that shows the web UI's "/app-info/<section>" page.
// Opening a section whose window exists only brings it forward.

#include <string>
#include <string_view>

#include "desktop/core/shell.hpp"
#include "desktop/tray/tray_ports.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

namespace zorla::desktop::tray {

/// "info-" + the section name.
std::string information_window_label(core::InformationSection section);

/// The attributes of the section's window for the web UI address `bridge`:
/// the address keeps its scheme, host and port, its path becomes
/// "/app-info/<section>", and its query and fragment are dropped.
InformationWindowRequest information_window_request(core::InformationSection section, const util::Url& bridge);

/// Brings the section's window forward (show, unminimise, focus) when it
/// exists; else builds it from the web UI address and focuses it. Errors:
/// "The local Zorla service is still starting." before the address is
/// known; the address parser's or the toolkit's text. Main thread.
Result<void> open_about_window(core::Shell& shell, TrayUi& ui, core::InformationSection section);

}  // namespace zorla::desktop::tray
