#pragma once

// Accelerator texts of the menus ("CmdOrCtrl+Shift+N") as GTK key and
// modifiers. CmdOrCtrl, CommandOrControl, Cmd, Command, Ctrl and Control
// are the Control key here; Super and Meta the Super key; Alt, Option and
// AltGr the Alt key.

#include <gdk/gdk.h>

#include <optional>
#include <string_view>

namespace zorla::desktop::gtk {

struct Accelerator {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

/// The key and modifiers of `text`; nothing when it does not read as one.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace zorla::desktop::gtk
