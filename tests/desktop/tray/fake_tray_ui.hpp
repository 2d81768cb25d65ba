#pragma once

// A stand-in for the program's tray toolkit: records each menu given to a
// tray icon and each information window built, and can refuse either.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/support/fake_ui_port.hpp"
#include "desktop/tray/tray_ports.hpp"

namespace zorla::testing {

class FakeTrayUi final : public desktop::tray::TrayUi {
public:
    /// Each window built from now on also appears in `windows`, as the
    /// toolkit's window of that label.
    void build_into(FakeUiPort* windows) {
        std::lock_guard lock(m_mutex);
        m_built_into = windows;
    }
    void refuse_menus(bool refuse = true) {
        std::lock_guard lock(m_mutex);
        m_refuse_menus = refuse;
    }
    void refuse_windows(bool refuse = true) {
        std::lock_guard lock(m_mutex);
        m_refuse_windows = refuse;
    }
    /// The menus given so far, with the icon each went to.
    std::vector<std::pair<std::string, std::vector<desktop::tray::TrayMenuNode>>> menus() const {
        std::lock_guard lock(m_mutex);
        return m_menus;
    }
    std::optional<std::vector<desktop::tray::TrayMenuNode>> last_menu() const {
        std::lock_guard lock(m_mutex);
        if (m_menus.empty()) return std::nullopt;
        return m_menus.back().second;
    }
    std::vector<desktop::tray::InformationWindowRequest> windows() const {
        std::lock_guard lock(m_mutex);
        return m_windows;
    }

    Result<void> set_tray_menu(std::string_view icon, const std::vector<desktop::tray::TrayMenuNode>& menu) override {
        std::lock_guard lock(m_mutex);
        if (m_refuse_menus) return Error::message("menu refused by the toolkit");
        m_menus.emplace_back(std::string(icon), menu);
        return {};
    }
    Result<void> build_information_window(const desktop::tray::InformationWindowRequest& request) override {
        std::lock_guard lock(m_mutex);
        if (m_refuse_windows) return Error::message("window refused by the toolkit");
        m_windows.push_back(request);
        if (m_built_into != nullptr) m_built_into->add_window(request.label);
        return {};
    }

private:
    mutable std::mutex m_mutex;
    bool m_refuse_menus = false;
    bool m_refuse_windows = false;
    FakeUiPort* m_built_into = nullptr;
    std::vector<std::pair<std::string, std::vector<desktop::tray::TrayMenuNode>>> m_menus;
    std::vector<desktop::tray::InformationWindowRequest> m_windows;
};

/// The node with `id` in `nodes` or their children, depth first.
inline const desktop::tray::TrayMenuNode* find_node(const std::vector<desktop::tray::TrayMenuNode>& nodes,
                                                    std::string_view id) {
    for (const desktop::tray::TrayMenuNode& node : nodes) {
        if (node.id == id) return &node;
        if (const auto* inner = find_node(node.children, id)) return inner;
    }
    return nullptr;
}

}  // namespace zorla::testing
