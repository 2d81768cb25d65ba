/*
 * Checks the context guards against the shell's state layout. DesktopFixture writes an ownership
 * record whose generation, data set, actor e-mail and write permission can be changed through
 * relayout, broken or removed. Against it the tests check require_current_context on a caller's
 * generation, context_still_current and ensure_context_current on a captured context, the
 * reset-pending helpers, and check_context_on_main_thread's verdict together with its exit
 * requests.
 */
#include "desktop/core/context_guards.hpp"

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "desktop/support/desktop_fixture.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;
using testing::OwnershipFixtureOptions;

// Turns a result into one comparable string: "context <generation>" on success, otherwise the
// error text.
std::string outcome(const Result<state::OwnershipContext>& required) {
    return required.ok() ? "context " + required->generation : required.error().to_string();
}

// Resolves the live context from the layout, failing the test and giving nullopt if it cannot be
// read.
std::optional<state::OwnershipContext> resolve(const DesktopFixture& desktop) {
    auto resolved = state::resolve_ownership_context(desktop.shell()->layout());
    EXPECT_TRUE(resolved.ok());
    return resolved.ok() ? *resolved : std::nullopt;
}

TEST(RequireCurrentContext, AnswersForEveryStateOfTheRecord) {
    DesktopFixture desktop;
    const std::string generation = desktop.ownership().generation;
    const state::StateLayout& layout = desktop.shell()->layout();

    // The default fixture can write, so asking for write access still succeeds.
    EXPECT_EQ(outcome(require_current_context(layout, generation, NeedsWrite::yes)), "context " + generation);
    std::string upper = generation;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, generation);
    // Byte-exact: no trimming, no case folding.
    for (const std::string& given : {generation + " ", upper, std::string()}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(outcome(require_current_context(layout, given, NeedsWrite::no)),
                  "The selected Zorla changed or cannot perform this action. Reopen it and try again.");
    }

    // A broken record and a removed one give different errors, so the page can tell an unverified
    // account from having none selected.
    desktop.break_receipt();
    EXPECT_EQ(outcome(require_current_context(layout, generation, NeedsWrite::no)),
              "Zorla's account could not be verified.");
    desktop.remove_receipt();
    EXPECT_EQ(outcome(require_current_context(layout, generation, NeedsWrite::no)), "Select a verified Zorla first.");
}

// With write permission off, the same generation passes a read-only check and fails the write
// check with the guard text.
TEST(RequireCurrentContext, WritePermissionIsAskedOnlyWhenNeeded) {
    OwnershipFixtureOptions options;
    options.can_write = false;
    DesktopFixture desktop(options);
    const std::string generation = desktop.ownership().generation;
    EXPECT_EQ(outcome(require_current_context(desktop.shell()->layout(), generation, NeedsWrite::no)),
              "context " + generation);
    EXPECT_EQ(outcome(require_current_context(desktop.shell()->layout(), generation, NeedsWrite::yes)),
              "The selected Zorla changed or cannot perform this action. Reopen it and try again.");
}

TEST(ContextStillCurrent, ComparesTheWholeCapturedContext) {
    DesktopFixture desktop;
    const state::StateLayout& layout = desktop.shell()->layout();
    const auto captured = resolve(desktop);
    ASSERT_TRUE(captured);
    // An existing record compared with no captured context is not current.
    EXPECT_TRUE(context_still_current(layout, captured));
    EXPECT_FALSE(context_still_current(layout, std::nullopt));

    // The same generation with another data set, actor e-mail or write
    // permission is another context.
    struct Change {
        const char* what;
        std::function<void(OwnershipFixtureOptions&)> apply;
    };
    const Change changes[] = {
        {"dataset", [](OwnershipFixtureOptions& o) { o.dataset_id = "0b7e3d4a-5f61-4c2e-9a8b-1d2c3e4f5a6b"; }},
        {"actor email", [](OwnershipFixtureOptions& o) { o.actor_email = "other@example.test"; }},
        {"write permission", [](OwnershipFixtureOptions& o) { o.can_write = false; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // Each pass keeps the token, generation and data set of the captured context and changes
        // only one field, so that field alone decides the result.
        OwnershipFixtureOptions options = desktop.options();
        options.token = desktop.ownership().token;
        options.generation = captured->generation;
        options.dataset_id = captured->dataset_id;
        change.apply(options);
        desktop.relayout(options);
        EXPECT_FALSE(context_still_current(layout, captured));
        EXPECT_EQ(ensure_context_current(layout, captured).error().to_string(),
                  "The selected Zorla changed. Reopen it and try again.");
    }

    desktop.remove_receipt();
    EXPECT_FALSE(context_still_current(layout, captured));
    // With no record, an absent captured context still counts as current.
    EXPECT_TRUE(context_still_current(layout, std::nullopt));
    desktop.break_receipt();
    EXPECT_FALSE(context_still_current(layout, captured));
    // A record that cannot be read counts as still no context.
    EXPECT_TRUE(context_still_current(layout, std::nullopt));
    EXPECT_TRUE(ensure_context_current(layout, std::nullopt).ok());
}

// A pending reset only counts while the record's current generation equals the one the reset
// names.
TEST(ResetPending, FollowsTheGenerationTheRecordNamesNow) {
    DesktopFixture desktop;
    Shell& shell = *desktop.shell();
    const std::string first = desktop.ownership().generation;
    EXPECT_FALSE(reset_pending_for_current_context(shell));

    // The reset names the first generation, which is the live one, so it is pending.
    shell.system_reset.set({first, false});
    EXPECT_TRUE(reset_pending_for_current_context(shell));
    EXPECT_TRUE(reset_targets_current_context(shell.layout(), first));

    // After the switch the record names a new generation, so the reset still stored for the first
    // one no longer applies.
    desktop.switch_context();
    EXPECT_FALSE(reset_pending_for_current_context(shell));
    EXPECT_FALSE(reset_targets_current_context(shell.layout(), first));

    // Back to the confirmed generation: pending again.
    OwnershipFixtureOptions back = desktop.options();
    back.token = desktop.ownership().token;
    back.generation = first;
    // Writing the first generation back makes the same stored reset pending again, with no change
    // to the reset itself.
    desktop.relayout(back);
    EXPECT_TRUE(reset_pending_for_current_context(shell));

    // With no record there is no current context, so nothing is pending and no target matches.
    desktop.remove_receipt();
    EXPECT_FALSE(reset_pending_for_current_context(shell));
    EXPECT_FALSE(reset_targets_current_context(shell.layout(), std::nullopt));
}

TEST(CheckContextOnMainThread, SendsTheVerdictAndExitsOnlyWhenCurrent) {
    DesktopFixture desktop;
    Shell& shell = *desktop.shell();
    const auto captured = resolve(desktop);

    {
        auto [sender, receiver] = make_one_shot<Result<void>>();
        check_context_on_main_thread(shell, captured, std::move(sender));
        auto verdict = receiver.wait();
        ASSERT_TRUE(verdict);
        EXPECT_TRUE(verdict->ok());
        // A current context sends an ok verdict and requests exit with status 0.
        EXPECT_EQ(desktop.ui().exit_requests(), std::vector<int>{0});
    }
    {
        // The waiting side has gone: the exit still follows.
        auto [sender, receiver] = make_one_shot<Result<void>>();
        { auto gone = std::move(receiver); }
        check_context_on_main_thread(shell, captured, std::move(sender));
        EXPECT_EQ(desktop.ui().exit_requests(), (std::vector<int>{0, 0}));
    }
    desktop.switch_context();
    {
        auto [sender, receiver] = make_one_shot<Result<void>>();
        check_context_on_main_thread(shell, captured, std::move(sender));
        auto verdict = receiver.wait();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->error().to_string(), "The selected Zorla changed. Reopen it and try again.");
        // A stale context sends the error and adds no exit request.
        EXPECT_EQ(desktop.ui().exit_requests().size(), 2u);
    }
    {
        // An exit request the loop cannot take ends the process at once.
        desktop.ui().fail("exit");
        auto current = resolve(desktop);
        auto [sender, receiver] = make_one_shot<Result<void>>();
        check_context_on_main_thread(shell, current, std::move(sender));
        EXPECT_EQ(desktop.ui().immediate_exits(), std::vector<int>{0});
    }
}

}  // namespace
}  // namespace zorla::desktop::core
