#pragma once

// The tray icon through libayatana-appindicator3 (the status notifier of
// the desktop, or GTK's status icon where there is none), with a native
// menu made from the tray's toolkit-neutral entry tree.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray/menu_tree.hpp"
#include "util/error.hpp"

typedef struct _AppIndicator AppIndicator;

namespace zorla::desktop::gtk {

/// A click on a tray menu item, with the item's id.
using TrayClick = std::function<void(std::string_view id)>;

/// The native menu of `nodes`: plain, check, separator and submenu items in
/// order, each named by its id, its label shown literally (the tree's "&&"
/// is one "&"; GTK's "_" marker is doubled), its enabled and checked state
/// and its accelerator shown (in `accelerators`, which must outlive the
/// menu). A click reports the item's id. Main thread.
GtkWidget* build_native_tray_menu(const std::vector<tray::TrayMenuNode>& nodes, const TrayClick& on_click,
                                  GtkAccelGroup* accelerators);

/// The tree a native menu shows, read back from its widgets (labels as the
/// tree gave them, "&" doubled). For checking what was built.
std::vector<tray::TrayMenuNode> read_native_tray_menu(GtkWidget* menu);

/// Writes the 32 × 32 RGBA icon as "<folder>/<name>.png" for the indicator.
Result<void> write_tray_icon_file(std::span<const unsigned char> rgba, const std::filesystem::path& folder,
                                  std::string_view name);

class TrayIcon {
public:
    /// The indicator `id` with the tooltip `title` and the icon `icon_name`
    /// from `icon_folder` (none when the folder is empty). Main thread.
    TrayIcon(const std::string& id, const std::string& title, const std::filesystem::path& icon_folder,
             const std::string& icon_name, TrayClick on_click);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    /// Replaces the menu by one made from `nodes`, unless it shows them
    /// already; a menu kept gets the ticks of `nodes` back on its check
    /// items (a click flips them). Main thread.
    void set_menu(const std::vector<tray::TrayMenuNode>& nodes);
    /// The menu now attached.
    GtkWidget* menu() const { return m_menu; }

private:
    AppIndicator* m_indicator = nullptr;
    /// One group for every menu of the icon: the exported menu keeps
    /// watching it after a menu is replaced.
    GtkAccelGroup* m_accelerators = nullptr;
    GtkWidget* m_menu = nullptr;
    /// What `m_menu` shows.
    std::vector<tray::TrayMenuNode> m_nodes;
    TrayClick m_on_click;
};

}  // namespace zorla::desktop::gtk
