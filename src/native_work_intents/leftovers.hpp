#pragma once

// What settled runs of earlier daemons leave behind besides their intents:
// the private configuration copy of a run (it holds the sign-in token) and
// the temporaries of writers that died before they could move them into
// place. The next daemon's recovery removes them once it has settled the
// intents, under the writer lock.

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "state/layout.hpp"

namespace zorla::native_work_intents {

/// Told of a file recovery keeps or could not remove, with why.
using RecoveryNote = std::function<void(const std::filesystem::path& file, const std::string& why)>;

/// Removes, below the state root of `layout`:
/// - `owners/<owner>/datasets/<dataset>/app/native-runs/<run id>` of every
///   run not in `unsettled_runs` (a run whose intent had to stay may still
///   be at work), with what is in it;
/// - the temporaries of writers that no longer run (see
///   `platform::remove_dead_temporaries`) in the state root, `queue` and
///   `runs`, and the same folders of every dataset's `state`.
/// Only real folders are entered (a link is never followed). A failure to
/// remove is told to `note` and the sweep goes on. Blocking.
void remove_settled_leftovers(const state::StateLayout& layout, const std::set<std::string>& unsettled_runs,
                              const RecoveryNote& note);

}  // namespace zorla::native_work_intents
