#pragma once

#include <filesystem>
#include <string>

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
std::filesystem::path owners_dir(const StateLayout& layout);
std::filesystem::path native_work_intents_dir(const StateLayout& layout);
/// The desktop shell's private folder (0700) of its single-instance socket
/// and the lock that guards taking it over.
std::filesystem::path desktop_instance_dir(const StateLayout& layout);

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
