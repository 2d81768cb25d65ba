#pragma once

// The local services as the shell brings them up until the service
// bootstrap of its own takes over: the start sequence of `zorla start`
// (without the tray program), then the web UI address of the settings; the
// start and stop actions are those of `zorla start` and `zorla stop`. No
// controller record, start-up dialog or other service actions yet.

#include <memory>

#include "core/ports.hpp"

namespace zorla::desktop::gtk {

std::shared_ptr<core::DesktopServices> start_sequence_services();

}  // namespace zorla::desktop::gtk
