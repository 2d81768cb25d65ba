#include "native_work_intents/leftovers.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace zorla::native_work_intents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_temporary_marker = ".tmp.";

bool is_real_folder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_plain_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/// The real folders directly in `folder` (links and everything else left
/// out); none when it cannot be listed.
std::vector<fs::path> real_subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    if (!is_real_folder(folder)) return found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_real_folder(it->path())) found.push_back(it->path());
    }
    return found;
}

/// `owners/<owner>/datasets/<dataset>` folders of the state root.
std::vector<fs::path> dataset_folders(const fs::path& root) {
    std::vector<fs::path> datasets;
    for (const fs::path& owner : real_subfolders(root / state::k_owners_folder)) {
        for (const fs::path& dataset : real_subfolders(owner / state::k_owner_datasets_folder)) {
            datasets.push_back(dataset);
        }
    }
    return datasets;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

void remove_dead_temporaries(const fs::path& folder, const RecoveryNote& note) {
    if (!is_real_folder(folder)) return;
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto owner = atomic_temporary_owner(it->path().filename().native());
        if (!owner || *owner == static_cast<std::uint32_t>(::getpid())) continue;
        if (platform::process_is_running(*owner) || !is_plain_file(it->path())) continue;
        stale.push_back(it->path());
    }
    for (const fs::path& file : stale) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && note) {
            note(file, "it cannot be removed: " + Error::os(errno).to_string());
        }
    }
}

}  // namespace

std::optional<std::uint32_t> atomic_temporary_owner(std::string_view name) {
    const std::size_t marker = name.rfind(k_temporary_marker);
    if (marker == std::string_view::npos || marker == 0) return std::nullopt;
    const std::string_view numbers = name.substr(marker + k_temporary_marker.size());
    const std::size_t dot = numbers.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::uint64_t pid = 0;
    std::uint64_t count = 0;
    if (!parse_number(numbers.substr(0, dot), pid) || !parse_number(numbers.substr(dot + 1), count)) {
        return std::nullopt;
    }
    if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

void remove_settled_leftovers(const state::StateLayout& layout, const std::set<std::string>& unsettled_runs,
                              const RecoveryNote& note) {
    std::vector<state::StateLayout> layouts{layout};
    for (const fs::path& dataset : dataset_folders(layout.root)) {
        // The private configuration copies of settled runs.
        for (const fs::path& run : real_subfolders(state::native_runs_dir(dataset / state::k_dataset_app_folder))) {
            if (unsettled_runs.contains(run.filename().string())) continue;
            std::error_code error;
            fs::remove_all(run, error);
            if (error && note) note(run, "it cannot be removed: " + Error::os(error.value()).to_string());
        }
        const fs::path dataset_state = dataset / state::k_dataset_state_folder;
        if (is_real_folder(dataset_state)) layouts.push_back(state::state_layout_for_root(dataset_state));
    }
    for (const state::StateLayout& each : layouts) {
        for (const fs::path* folder : {&each.root, &each.queue_dir, &each.runs_dir}) {
            remove_dead_temporaries(*folder, note);
        }
    }
}

}  // namespace zorla::native_work_intents
