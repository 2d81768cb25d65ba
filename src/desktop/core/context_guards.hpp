#pragma once

// The ownership context guards. The ownership record of the state
// directory can change under the shell at any moment; every piece that acts
// for the page, or applies the result of background work, first asks one
// of these whether the context it acts for is still the current one. They
// keep nothing: each call reads the ownership record afresh (two small
// files), from whatever thread calls it.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/one_shot.hpp"
#include "desktop/core/shell.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::desktop::core {

/// Whether a command needs write permission on the data set.
enum class NeedsWrite { no, yes };

/// The generation of the current context; nothing when there is no active
/// context or the record cannot be read.
std::optional<std::string> current_context_generation(const state::StateLayout& layout);

/// Whether the context an operation captured at its start is still the
/// current one. With a captured context: the record must give a context
/// with the same generation, owner key, data set, actor and write
/// permission. Without one (it started with no context): true unless the
/// record now gives a verified context (a read error counts as none).
bool context_still_current(const state::StateLayout& layout, const std::optional<state::OwnershipContext>& captured);

/// `context_still_current` as a result: "The selected Zorla changed.
/// Reopen it and try again." when it is not.
Result<void> ensure_context_current(const state::StateLayout& layout,
                                    const std::optional<state::OwnershipContext>& captured);

/// The guard of the page's commands: the freshly resolved context when its
/// generation is byte-equal to `context_generation` (and, with `NeedsWrite`,
/// it may write). Errors: "Zorla's account could not be verified." (record
/// unreadable or invalid), "Select a verified Zorla first." (no active
/// context), "The selected Zorla changed or cannot perform this action.
/// Reopen it and try again." (another generation, or no write permission).
Result<state::OwnershipContext> require_current_context(const state::StateLayout& layout,
                                                        std::string_view context_generation, NeedsWrite needs_write);

/// Whether `pending_generation` is present and byte-equal to the current
/// generation: a system reset is pending for the data set that is current
/// now. Callers hold the `system_reset` lock and pass its pending
/// generation.
bool reset_targets_current_context(const state::StateLayout& layout,
                                   const std::optional<std::string>& pending_generation);

/// The same test, taking the `system_reset` lock itself (after reading the
/// record, and only for the comparison). Do not call it while holding that
/// lock.
bool reset_pending_for_current_context(Shell& shell);

/// The main-thread half of the update restart: runs `ensure_context_current`
/// on `captured`, sends the outcome through `reply` (dropped when the
/// receiver has gone), and on success asks the application to exit with
/// status 0, whether or not the reply was delivered. Runs on the main
/// thread, posted there by the task that waits on the other end.
void check_context_on_main_thread(Shell& shell, const std::optional<state::OwnershipContext>& captured,
                                  OneShotSender<Result<void>> reply);

}  // namespace zorla::desktop::core
