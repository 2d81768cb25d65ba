#pragma once

// The shell state: the one value that the main thread, the command tasks
// and the shell's background threads share. Each field that changes after
// setup sits behind its own lock or is an atomic flag; every lock is taken
// alone, only for one read, swap or step, and never across a window call,
// a request or a wait.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_usage/account_usage.hpp"
#include "desktop/core/harness_usage_records.hpp"
#include "desktop/core/ports.hpp"
#include "desktop/core/ui_port.hpp"
#include "platform/task_runtime.hpp"
#include "state/layout.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

/// A value with the lock that guards it.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    /// A copy of the value.
    T get() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    /// The value, leaving the empty value (T{}) in its place.
    T take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_value, T{});
    }
    /// Runs `step` on the value under the lock and gives its result.
    template <class F>
    decltype(auto) with(F&& step) {
        std::lock_guard lock(m_mutex);
        return step(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

/// The material of a window, as the page is told it.
enum class WindowMaterial { liquid_glass, vibrancy, solid };

/// "liquid-glass", "vibrancy", "solid".
std::string_view window_material_name(WindowMaterial material);

/// The system reset the web UI reported. Invariant: without a pending
/// generation, `working` is false.
struct SystemResetState {
    /// The context generation for which a reset is confirmed or running.
    std::optional<std::string> pending_generation;
    /// The reset for `pending_generation` has started.
    bool working = false;
};

/// The account usage the harness usage poller stored, for the context
/// generation it belongs to; empty when nothing is known.
struct UsageAnswer {
    std::optional<account_usage::AccountUsage> usage;
    std::optional<std::string> generation;
    /// Why the usage is unavailable (the error chain, outermost first).
    std::optional<std::string> error;
};

/// What the tray status poller last learned from the web server for one
/// ownership context. Its content belongs to the tray, which defines it;
/// the shell only holds it and empties it. Null is the empty record.
struct TrayAttention;

/// The tray renderer's memory of the needs items it has seen.
struct TrayRenderState {
    std::optional<std::string> generation;
    std::optional<std::set<std::string>> seen_needs;
};

/// Everything the shell's code is given rather than finds for itself.
struct ShellPorts {
    std::shared_ptr<UiPort> ui;
    std::shared_ptr<DesktopServices> services;
    std::shared_ptr<TrayServices> tray;
    std::shared_ptr<AccountUsageClient> account_usage;
    std::shared_ptr<Timer> timer;
    std::shared_ptr<ThreadStarter> threads;
    /// The user's Downloads folder, when the system names one.
    std::function<std::optional<std::filesystem::path>()> downloads_folder;
    /// This process's id.
    std::uint32_t process_id = 0;
    /// Only the tray program gives it: a shell without a `main` window,
    /// whose web UI opens in the user's browser through this opener (an
    /// address of the web UI). The desktop shell shows its web UI in
    /// `main` and leaves it empty.
    std::function<Result<void>(std::string_view url)> open_in_browser;
};

class Shell;
/// The shared handle by which posted tasks and threads keep the shell.
using ShellRef = std::shared_ptr<Shell>;

/// The shell state. Created once by the setup step on the main thread,
/// after the process environment became final; lives as long as any holder
/// keeps it.
class Shell {
public:
    /// `layout`: the state directory of this process (its environment no
    /// longer changes, so it is resolved once). `runtime`: the runtime on
    /// which the service bootstrap and the service actions run (may be null
    /// where nothing runs them). `native_grant_token`: the value taken out
    /// of the environment at start, a credential.
    Shell(state::StateLayout layout, ShellPorts ports, std::shared_ptr<platform::TaskRuntime> runtime,
          std::optional<std::string> native_grant_token);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const state::StateLayout& layout() const { return m_layout; }
    UiPort& ui() const { return *m_ports.ui; }
    DesktopServices& services() const { return *m_ports.services; }
    TrayServices& tray() const { return *m_ports.tray; }
    AccountUsageClient& account_usage_client() const { return *m_ports.account_usage; }
    Timer& timer() const { return *m_ports.timer; }
    ThreadStarter& threads() const { return *m_ports.threads; }
    std::optional<std::filesystem::path> downloads_folder() const;
    std::uint32_t process_id() const { return m_ports.process_id; }
    const std::shared_ptr<platform::TaskRuntime>& runtime() const { return m_runtime; }
    /// The shell of the tray program: it has no `main` window, and what
    /// would bring `main` forward opens the web UI in the browser instead.
    bool web_ui_in_browser() const { return static_cast<bool>(m_ports.open_in_browser); }
    /// Opens `url` with the tray program's opener; an error in the desktop
    /// shell, which has none.
    Result<void> open_in_browser(std::string_view url) const;
    /// A credential: never print, log or send it.
    const std::optional<std::string>& native_grant_token() const { return m_native_grant_token; }

    /// Asks every loop of the shell's threads to end at its next check.
    void request_stop() { m_stop_requested.store(true); }
    bool stop_requested() const { return m_stop_requested.load(); }

    // ---- the shared fields ------------------------------------------------------

    /// The address of the web UI served by the web server; absent until
    /// the start-up thread stores it, then never cleared.
    Guarded<std::optional<std::string>> bridge_url;
    /// The identifier of the shell's tray icon, once the tray icon exists.
    Guarded<std::optional<std::string>> tray_icon;
    /// Member caches of the current context: emptied on a context change,
    /// never filled by the shell itself. The first is keyed by member id and
    /// names the per-member tray icons ("member-tray:" + id).
    Guarded<std::map<std::string, std::string>> member_tray_icons;
    Guarded<std::map<std::string, std::string>> member_avatars;
    Guarded<std::map<std::string, std::string>> member_labels;
    Guarded<std::optional<std::string>> member_digest;
    /// Harness usage from the web server: absent, not shown; present and
    /// empty, shown with nothing known.
    Guarded<std::optional<std::vector<HarnessUsage>>> harness_usage;
    Guarded<std::shared_ptr<const TrayAttention>> tray_status;
    Guarded<UsageAnswer> usage_answer;
    /// The context generation the previous tray poll saw.
    Guarded<std::optional<std::string>> tray_status_context;
    Guarded<SystemResetState> system_reset;
    /// A route to open once the web UI address is known; replaced, not
    /// queued.
    Guarded<std::optional<std::string>> pending_start_route;
    Guarded<TrayRenderState> tray_render_state;
    Guarded<std::optional<WindowMaterial>> quick_chat_material;
    /// Written into each loaded page when set; nothing sets it.
    Guarded<std::optional<WindowMaterial>> window_material;
    /// A harness usage poller runs.
    std::atomic<bool> usage_poll_running{false};
    /// The next tray refresh shall also refresh the usage.
    std::atomic<bool> usage_refresh_requested{false};
    /// A tray refresh thread runs.
    std::atomic<bool> tray_refresh_running{false};
    /// The ownership watcher runs: it asks for a usage refresh as it sees
    /// the context change. Where none runs (the tray program), the tray
    /// poll that sees the change asks for it.
    std::atomic<bool> ownership_watched{false};

    /// Losses of focus of the quick-chat window so far; an auto-hide watcher
    /// stops once it moved on from the value it was started with.
    std::atomic<std::uint64_t> quick_chat_blurs{0};
    /// The log says already that no tray host runs.
    std::atomic<bool> told_no_tray_host{false};
    /// The loading page of `main` has been on screen; set once, by the
    /// toolkit's report.
    std::atomic<bool> loading_page_shown{false};
    /// How far the start of the services has come, as the loading page is
    /// told it.
    Guarded<bootstrap::StartupStage> startup_stage{bootstrap::StartupStage::starting};

private:
    state::StateLayout m_layout;
    ShellPorts m_ports;
    std::shared_ptr<platform::TaskRuntime> m_runtime;
    std::optional<std::string> m_native_grant_token;
    std::atomic<bool> m_stop_requested{false};
};

/// The web UI address as parsed; nothing when absent or not a URL.
std::optional<util::Url> parsed_bridge_url(Shell& shell);

/// Whether the shell state gets an asynchronous runtime of its own.
enum class AsyncRuntime { create, none };

/// The setup step's creation of the shell state: the state layout of this
/// process's environment (which must be final by now), a new runtime for
/// the service bootstrap and the service actions (unless `runtime` is
/// `none`: the tray program brings no service up), and the ports, with the
/// account API client, the system's timer, detached threads, the XDG
/// Downloads folder and this process's id where `ports` leaves them out.
/// Error: the runtime cannot be created.
Result<ShellRef> create_shell(ShellPorts ports, std::optional<std::string> native_grant_token,
                              AsyncRuntime runtime = AsyncRuntime::create);

}  // namespace zorla::desktop::core
