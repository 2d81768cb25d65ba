/*
 * Works out where the daemon keeps its state and names every file and folder under that root. The
 * root comes from environment variables tried in a fixed order and is made absolute against the
 * working directory. state_layout_for_root derives all fixed paths from it, and the small helpers
 * add lock, receipt and run paths. ensure_state_dirs creates the three working folders before
 * writes, and now_unix_ms_text supplies the timestamp that begins each daemon log line.
 */
#include "state/layout.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/state_files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::state {

namespace fs = std::filesystem;

namespace {

/// The value of an environment variable that is present and valid UTF-8.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    // Unset and non-UTF-8 values are treated alike, so a variable holding invalid bytes falls
    // through to the next candidate.
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> non_blank(const char* name) {
    auto value = environment_value(name);
    // A present but blank value counts as absent here, so it cannot become the root.
    if (value && util::is_blank(*value)) return std::nullopt;
    return value;
}

}  // namespace

fs::path resolve_state_root() {
    fs::path root;
    if (auto home = non_blank("VARNHOLT_ZORLA_HOME")) {
        root = *home;
    } else if (auto varnholt_home = environment_value("VARNHOLT_HOME")) {
        root = fs::path(*varnholt_home) / "zorla";
    } else if (auto user_home = non_blank("HOME")) {
        root = fs::path(*user_home) / ".varnholt" / "zorla";
    } else if (auto profile = non_blank("USERPROFILE")) {
        root = fs::path(*profile) / ".varnholt" / "zorla";
    } else {
        // With no usable variable the root is the relative .varnholt/zorla, which is resolved
        // against the working directory below.
        root = fs::path(".varnholt") / "zorla";
    }
    // Made absolute once, here, so every path derived from it (drain
    // receipts, logs handed to children) is absolute too.
    if (root.is_relative()) {
        std::error_code ignored;
        const fs::path current = fs::current_path(ignored);
        // If the working directory cannot be read, current is empty and the root stays relative.
        if (!current.empty()) root = current / root;
    }
    return root;
}

StateLayout state_layout_for_root(const fs::path& root) {
    StateLayout layout;
    layout.root = root;
    layout.bin_dir = root / "bin";
    layout.queue_dir = root / "queue";
    layout.runs_dir = root / "runs";
    layout.config_file = root / "config.json";
    layout.daemon_file = root / "daemon.json";
    layout.install_file = root / "install.json";
    layout.device_id_file = root / "device-id";
    layout.server_log = root / "server.log";
    layout.telemetry_file = root / "telemetry.jsonl";
    layout.device_registration_file = root / "device-registration.json";
    layout.ping_file = root / "ping.json";
    layout.feature_flags_file = root / "feature-flags.json";
    layout.telemetry_flush_file = root / "telemetry-flush.json";
    layout.sync_file = root / "sync.json";
    layout.update_file = root / "update.json";
    layout.analytics_file = root / "analytics.json";
    layout.analytics_log = root / "analytics.log";
    layout.analytics_snapshot_file = root / "analytics-snapshot.json";
    layout.web_server_file = root / "web-server.json";
    layout.web_server_log = root / "web-server.log";
    layout.web_status_file = root / "web-status.json";
    layout.web_dir = root / "web";
    layout.web_state_dir = root / "web-state";
    layout.settings_file = root / "settings.json";
    layout.channels_file = root / "channels.json";
    layout.tray_file = root / "tray.json";
    layout.tray_log = root / "tray.log";
    layout.logs_dir = root / "logs";
    layout.daemon_otlp_log = layout.logs_dir / "daemon.otlp.jsonl";
    layout.tray_otlp_log = layout.logs_dir / "tray.otlp.jsonl";
    return layout;
}

// These paths are not stored in StateLayout; each call derives them again from root, so root /s
// gives /s/start.lock.
fs::path writer_lock_file(const StateLayout& layout) { return layout.root / "daemon-writer.lock"; }
fs::path start_lock_file(const StateLayout& layout) { return layout.root / "start.lock"; }
fs::path ownership_receipt_file(const StateLayout& layout) { return layout.root / "ownership-active.json"; }
fs::path ownership_control_file(const StateLayout& layout) { return layout.root / "ownership-control.json"; }
fs::path native_work_intents_dir(const StateLayout& layout) { return layout.root / "native-work-intents"; }
fs::path desktop_instance_dir(const StateLayout& layout) { return layout.root / "desktop-instance"; }
fs::path native_runs_dir(const fs::path& app_root) { return app_root / "native-runs"; }
fs::path native_run_config_file(const fs::path& run_dir) { return run_dir / "config.json"; }

StateLayout resolve_state_layout() { return state_layout_for_root(resolve_state_root()); }

Result<platform::UniqueFd> open_layout_folder(const StateLayout& layout, const fs::path& folder) {
    return platform::open_state_folder(layout.root, folder, platform::FolderCreation::make);
}

Result<void> ensure_state_dirs(const StateLayout& layout) {
    for (const fs::path* folder : {&layout.bin_dir, &layout.queue_dir, &layout.runs_dir}) {
        // A dataset's layout shares the state root's `bin`, which lies
        // outside the dataset's own root.
        const fs::path below = folder->lexically_relative(layout.root);
        // Take root /s/data with bin at /s/bin: lexically_relative gives ../bin, and it gives an
        // empty path when no relative form exists. Either way the folder is made directly; a
        // folder inside the root is instead opened relative to it with creation on.
        if (below.empty() || *below.begin() == "..") {
            if (Result<void> made = platform::make_private_folders(*folder); !made.ok()) {
                // The first failure stops the loop, folders made earlier stay, and the error names
                // the folder it was creating.
                return std::move(made).context("create " + folder->string());
            }
            continue;
        }
        auto opened = open_layout_folder(layout, *folder);
        if (!opened.ok()) return std::move(opened).error().context("create " + folder->string());
    }
    return {};
}

std::string now_unix_ms_text() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before the epoch yields a negative count, which is clamped to give unix-ms:0; a
    // time 1500 ms after the epoch gives unix-ms:1500.
    return "unix-ms:" + std::to_string(milliseconds < 0 ? 0 : milliseconds);
}

}  // namespace zorla::state
