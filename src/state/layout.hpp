#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::state {

/// The state directory and every file and folder of it. The one place that
/// knows these names: nobody else joins "daemon.json" onto a path.
struct StateLayout {
    std::filesystem::path root;
    std::filesystem::path bin_dir;
    std::filesystem::path queue_dir;
    std::filesystem::path runs_dir;
    std::filesystem::path config_file;
    std::filesystem::path daemon_file;
    std::filesystem::path install_file;
    std::filesystem::path device_id_file;
    std::filesystem::path server_log;
    std::filesystem::path telemetry_file;
    std::filesystem::path device_registration_file;
    std::filesystem::path ping_file;
    std::filesystem::path feature_flags_file;
    std::filesystem::path telemetry_flush_file;
    std::filesystem::path sync_file;
    std::filesystem::path update_file;
    std::filesystem::path analytics_file;
    std::filesystem::path analytics_log;
    std::filesystem::path analytics_snapshot_file;
    std::filesystem::path web_server_file;
    std::filesystem::path web_server_log;
    std::filesystem::path web_status_file;
    /// Where an installed web bridge may lie (`web/server.mjs`).
    std::filesystem::path web_dir;
    /// The state the web bridge keeps inside the state root when it runs
    /// on the bundled Node.js.
    std::filesystem::path web_state_dir;
    /// The desktop preferences the web UI writes; the programs only read it.
    std::filesystem::path settings_file;
    std::filesystem::path channels_file;
    std::filesystem::path tray_file;
    std::filesystem::path tray_log;
    std::filesystem::path logs_dir;
    std::filesystem::path daemon_otlp_log;
    std::filesystem::path tray_otlp_log;
};

/// The state root from the environment (VARNHOLT_ZORLA_HOME, VARNHOLT_HOME,
/// HOME, USERPROFILE), made absolute against the current folder. Never fails.
std::filesystem::path resolve_state_root();

/// Joins every name of the layout onto `root`. Pure; touches nothing.
StateLayout state_layout_for_root(const std::filesystem::path& root);

/// Files of the state root beside the layout's own: the service's writer
/// lock, the lock that lets one start or stop of the services run at a
/// time, the ownership broker's files and the native work journal.
std::filesystem::path writer_lock_file(const StateLayout& layout);
std::filesystem::path start_lock_file(const StateLayout& layout);
std::filesystem::path ownership_receipt_file(const StateLayout& layout);
std::filesystem::path ownership_control_file(const StateLayout& layout);
std::filesystem::path native_work_intents_dir(const StateLayout& layout);
/// The desktop shell's private folder (0700) of its single-instance socket
/// and the lock that guards taking it over.
std::filesystem::path desktop_instance_dir(const StateLayout& layout);

/// The largest `settings_file` that is read; a larger one is not one the
/// web UI wrote and reads as unreadable.
inline constexpr std::size_t k_settings_file_limit = 1024 * 1024;

/// The ownership broker's folders below the state root, one name per step
/// (callers check each step for links as they go):
/// `owners/<owner key>/current.json` names the owner's current dataset, and
/// `owners/<owner key>/datasets/<dataset id>` holds the dataset's `state`
/// (a state layout of its own), its application folder `app` and
/// `member-homes`.
inline constexpr const char* k_owners_folder = "owners";
inline constexpr const char* k_owner_pointer_file = "current.json";
inline constexpr const char* k_owner_datasets_folder = "datasets";
inline constexpr const char* k_dataset_state_folder = "state";
inline constexpr const char* k_dataset_app_folder = "app";
inline constexpr const char* k_dataset_homes_folder = "member-homes";

/// `native-runs` in a dataset's application folder: a private folder per
/// native run (named by its run id) holding the run's agent configuration.
std::filesystem::path native_runs_dir(const std::filesystem::path& app_root);
std::filesystem::path native_run_config_file(const std::filesystem::path& run_dir);

/// An independent copy of every path.
inline StateLayout clone_state_layout(const StateLayout& layout) { return layout; }

/// `state_layout_for_root(resolve_state_root())`.
StateLayout resolve_state_layout();

/// A folder of `layout` (`queue`, `runs`, `logs`, ...) opened for files to
/// be written in it by name, made (0700) with its missing parents first:
/// `platform::open_state_folder` below the layout's root, so a link in the
/// place of the folder is refused ("<folder> is a link, not a folder of the
/// state directory") and nothing is written through it. The root itself
/// may be a link.
Result<platform::UniqueFd> open_layout_folder(const StateLayout& layout, const std::filesystem::path& folder);

/// Creates `bin`, `queue` and `runs` with their missing parents, each new
/// folder private to the user (0700), refusing a link in the place of any
/// of the three; the first failure carries "create <folder>".
Result<void> ensure_state_dirs(const StateLayout& layout);

/// The current time as "unix-ms:<milliseconds since 1970>" ("unix-ms:0"
/// before 1970).
std::string now_unix_ms_text();

}  // namespace zorla::state
