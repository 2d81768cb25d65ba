/*
 * Builds the shared shell state and implements its few out-of-line members. `create_shell` fills
 * in each port the caller left empty, resolves the state layout once, and may create the task
 * runtime. The constructor only moves these values in. Optional ports are function objects, and
 * their accessors test them for emptiness before calling.
 */
#include "desktop/core/shell.hpp"

#include <system_error>

#include <unistd.h>

#include "desktop/core/downloads_folder.hpp"

namespace zorla::desktop::core {

std::string_view window_material_name(WindowMaterial material) {
    switch (material) {
    case WindowMaterial::liquid_glass: return "liquid-glass";
    case WindowMaterial::vibrancy: return "vibrancy";
    case WindowMaterial::solid: return "solid";
    }
    // A value outside the three enumerators, such as one cast from an integer, also maps to
    // "solid".
    return "solid";
}

Shell::Shell(state::StateLayout layout, ShellPorts ports, std::shared_ptr<platform::TaskRuntime> runtime,
             std::optional<std::string> native_grant_token)
    : m_layout(std::move(layout)),
      m_ports(std::move(ports)),
      m_runtime(std::move(runtime)),
      m_native_grant_token(std::move(native_grant_token)) {}

std::optional<std::filesystem::path> Shell::downloads_folder() const {
    // An empty function means no folder is known. `create_shell` fills it, so it is empty only in
    // shells constructed some other way.
    if (!m_ports.downloads_folder) return std::nullopt;
    return m_ports.downloads_folder();
}

Result<void> Shell::open_in_browser(std::string_view url) const {
    // The desktop shell has no opener, and the error text says where the web UI is shown instead.
    if (!m_ports.open_in_browser) return Error::message("the web UI is shown in the main window");
    return m_ports.open_in_browser(url);
}

std::optional<util::Url> parsed_bridge_url(Shell& shell) {
    // Copies the address under the `bridge_url` lock, then parses it outside the lock.
    const auto bridge = shell.bridge_url.get();
    if (!bridge) return std::nullopt;
    auto url = util::parse_url(*bridge);
    if (!url.ok()) return std::nullopt;
    return std::move(*url);
}

Result<ShellRef> create_shell(ShellPorts ports, std::optional<std::string> native_grant_token,
                              AsyncRuntime with_runtime) {
    // Only these ports and the process id get defaults. `ui`, `services` and `tray` must come from
    // the caller before their accessors are used.
    if (!ports.account_usage) ports.account_usage = account_api_client();
    if (!ports.timer) ports.timer = system_timer();
    if (!ports.threads) ports.threads = detached_threads();
    if (!ports.downloads_folder) ports.downloads_folder = xdg_downloads_folder;
    // Zero stands for "not given"; the process id from `getpid` is narrowed to 32 bits.
    if (ports.process_id == 0) ports.process_id = static_cast<std::uint32_t>(::getpid());
    std::shared_ptr<platform::TaskRuntime> runtime;
    // Only `std::system_error` is caught here; it becomes an error with a context line.
    try {
        if (with_runtime == AsyncRuntime::create) runtime = std::make_shared<platform::TaskRuntime>();
    } catch (const std::system_error& error) {
        return Error::message(error.what()).context("create the asynchronous runtime");
    }
    // The layout is resolved here, from the environment as it stands now.
    return std::make_shared<Shell>(state::resolve_state_layout(), std::move(ports), std::move(runtime),
                                   std::move(native_grant_token));
}

}  // namespace zorla::desktop::core
