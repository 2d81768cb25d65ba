#include "native_work_intents/leftovers.hpp"

#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "platform/temporary_names.hpp"
#include "util/error.hpp"

namespace zorla::native_work_intents {

namespace fs = std::filesystem;

namespace {

bool is_real_folder(const fs::path& path) {
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder reads as a link and is left out; a
    // missing path counts as no folder.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// The real folders directly in `folder` (links and everything else left
/// out); none when it cannot be listed.
std::vector<fs::path> real_subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    if (!is_real_folder(folder)) return found;
    std::error_code error;
    // A listing error ends the loop, and the folders found until then are returned.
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

}  // namespace

void remove_settled_leftovers(const state::StateLayout& layout, const std::set<std::string>& unsettled_runs,
                              const RecoveryNote& note) {
    // Every temporary sweep below reports through this, in the same words as the run folders; an
    // empty note stays silent.
    const platform::SweepFailure cannot_remove = [&note](const fs::path& file, const Error& error) {
        if (note) note(file, "it cannot be removed: " + error.to_string());
    };
    // The daemon's own layout comes first; each dataset with a real `state` folder adds one, so
    // two such datasets give three layouts to sweep.
    std::vector<state::StateLayout> layouts{layout};
    for (const fs::path& dataset : dataset_folders(layout.root)) {
        // The private configuration copies of settled runs.
        for (const fs::path& run : real_subfolders(state::native_runs_dir(dataset / state::k_dataset_app_folder))) {
            // The folder name is the run id, as the kept intent's stem is: a run still unsettled
            // may be at work.
            if (unsettled_runs.contains(run.filename().string())) continue;
            std::error_code error;
            // The error_code form keeps a failed removal from throwing, so the next run is still
            // tried.
            fs::remove_all(run, error);
            if (error && note) note(run, "it cannot be removed: " + Error::os(error.value()).to_string());
        }
        const fs::path dataset_state = dataset / state::k_dataset_state_folder;
        if (is_real_folder(dataset_state)) layouts.push_back(state::state_layout_for_root(dataset_state));
    }
    for (const state::StateLayout& each : layouts) {
        for (const fs::path* folder : {&each.root, &each.queue_dir, &each.runs_dir}) {
            if (is_real_folder(*folder)) platform::remove_dead_temporaries(*folder, cannot_remove);
        }
    }
}

}  // namespace zorla::native_work_intents
