/*
 * Tests the native drain. A NativeDrainState can be claimed, checked and released by one operation
 * at a time, and it counts admissions of native work, refusing new ones while a drain is held, a
 * stop is requested or process cleanup is unconfirmed. Claiming only stops new admissions;
 * checking reports whether the admitted work has reached zero, and releasing requires that it has.
 * wait_for_native_drain polls the check through an injected clock and pause until the drain
 * completes, times out or fails. Admissions also need a resolved ownership context, which
 * OwnedDrainTest builds from a fixture tree.
 */
#include "state/drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/ownership.hpp"
#include "support/fake_clock.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::state {
namespace {

// These error texts are compared verbatim with Error::to_string, so any change in wording shows up
// here.
constexpr const char* k_held_elsewhere = "Another ownership operation holds the native drain";
constexpr const char* k_not_completed = "This operation does not own a completed native drain";
constexpr const char* k_ownership_changed = "Native drain ownership changed";
constexpr const char* k_cleanup_unconfirmed =
    "Native process cleanup could not be confirmed; restart this service before changing data";

// Two distinct operation ids; only the fact that they differ matters to these tests.
const std::string k_op_a = "0f6c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5";
const std::string k_op_b = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

/// "ok", "true"/"false" or the error text: one comparable line per call.
std::string outcome(const Result<void>& result) { return result.ok() ? "ok" : result.error().to_string(); }
// Three outcomes in one string: an error text, "true" when the drain has completed, or "false"
// while work is still in flight.
std::string outcome(const Result<bool>& result) {
    if (!result.ok()) return result.error().to_string();
    return *result ? "true" : "false";
}

TEST(NativeDrainState, StartsFreeWithNothingInFlight) {
    NativeDrainState state;
    EXPECT_FALSE(native_drain_blocks_work(state));
    EXPECT_EQ(active_work_count(state), 0u);
    // With no holder, checking reports changed ownership, and releasing reports a drain that never
    // completed.
    EXPECT_EQ(outcome(check_native_drain(state, k_op_a)), k_ownership_changed);
    EXPECT_EQ(outcome(release_native_drain(state, k_op_a)), k_not_completed);
    EXPECT_FALSE(native_drain_blocks_work(state));
}

TEST(NativeDrainState, OneOperationClaimsChecksAndReleases) {
    NativeDrainState state;
    EXPECT_EQ(outcome(claim_native_drain(state, k_op_a)), "ok");
    EXPECT_TRUE(native_drain_blocks_work(state));
    // The holder may claim again; only another operation is refused.
    EXPECT_EQ(outcome(claim_native_drain(state, k_op_a)), "ok");
    EXPECT_EQ(outcome(claim_native_drain(state, k_op_b)), k_held_elsewhere);
    EXPECT_EQ(outcome(check_native_drain(state, k_op_a)), "true");
    EXPECT_EQ(outcome(check_native_drain(state, k_op_b)), k_ownership_changed);
    EXPECT_EQ(outcome(release_native_drain(state, k_op_b)), k_not_completed);
    // A refused release by a non-holder leaves the drain held and new work blocked.
    EXPECT_TRUE(native_drain_blocks_work(state));

    EXPECT_EQ(outcome(release_native_drain(state, k_op_a)), "ok");
    EXPECT_FALSE(native_drain_blocks_work(state));
    // After release no one holds the drain, so the former holder is treated like any other
    // operation and the next one can claim.
    EXPECT_EQ(outcome(check_native_drain(state, k_op_a)), k_ownership_changed);
    EXPECT_EQ(outcome(release_native_drain(state, k_op_a)), k_not_completed);
    EXPECT_EQ(outcome(claim_native_drain(state, k_op_b)), "ok");
}

TEST(NativeDrainState, UnconfirmedCleanupBlocksForTheLifeOfTheState) {
    NativeDrainState state;
    mark_native_cleanup_unconfirmed(state);
    EXPECT_TRUE(native_drain_blocks_work(state));
    // Claiming does not look at the flags; checking and releasing do.
    EXPECT_EQ(outcome(claim_native_drain(state, k_op_a)), "ok");
    // Ownership is tested before the flag: the holder gets the cleanup error, while a non-holder
    // still gets the ownership error.
    EXPECT_EQ(outcome(check_native_drain(state, k_op_a)), k_cleanup_unconfirmed);
    EXPECT_EQ(outcome(check_native_drain(state, k_op_b)), k_ownership_changed);
    // Release is refused as well, so the claim cannot be given up and the other operation stays
    // shut out.
    EXPECT_EQ(outcome(release_native_drain(state, k_op_a)), k_not_completed);
    EXPECT_EQ(outcome(claim_native_drain(state, k_op_b)), k_held_elsewhere);
    EXPECT_TRUE(native_drain_blocks_work(state));
}

TEST(NativeDrainState, StopRequestLetsADrainCompleteButKeepsWorkBlocked) {
    NativeDrainState state;
    request_native_stop(state);
    // A second stop request is accepted. The stop blocks work but does not keep the drain from
    // completing.
    request_native_stop(state);
    EXPECT_TRUE(native_drain_blocks_work(state));
    EXPECT_EQ(outcome(claim_native_drain(state, k_op_a)), "ok");
    EXPECT_EQ(outcome(check_native_drain(state, k_op_a)), "true");
    EXPECT_EQ(outcome(release_native_drain(state, k_op_a)), "ok");
    // Unlike a drain, a stop is not lifted by releasing, so work stays blocked.
    EXPECT_TRUE(native_drain_blocks_work(state));
}

/// A signed-in ownership tree, its base layout and its resolved context.
class OwnedDrainTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fixture = testing::make_ownership_fixture(m_dir.path());
        ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
        m_fixture = std::move(*fixture);
        // Points the user-config environment variable at the fixture's file before resolving, so
        // the context comes from this tree. It is held in an optional so it can be set here and
        // restored when the test ends, before the directory is removed.
        m_user_config.emplace("VARNHOLT_USER_CONFIG_PATH", m_fixture.user_config_path.string());
        m_layout = state_layout_for_root(m_dir.path());
        auto context = resolve_ownership_context(m_layout);
        ASSERT_TRUE(context.ok()) << context.error().to_string();
        // Resolution can succeed without a context, but these tests need one.
        ASSERT_TRUE(context->has_value());
        m_context = std::move(**context);
    }

    // Admits against the shared state with the fixture's layout and context. By default the caller
    // adds no condition of its own.
    std::optional<NativeWorkAdmission> begin(const AdmissionCondition& condition = unconditional()) {
        return begin_native_work(m_state, m_layout, m_context, condition);
    }

    // Declared first, so it is destroyed last, after every member that refers to files inside it.
    testing::TempDir m_dir;
    testing::OwnershipFixture m_fixture;
    std::optional<testing::ScopedEnv> m_user_config;
    StateLayout m_layout;
    OwnershipContext m_context;
    NativeDrainState m_state;
};

TEST_F(OwnedDrainTest, AdmitsOnlyWhenNothingBlocksAndEveryCheckHolds) {
    struct Case {
        const char* name;
        std::function<void(NativeDrainState&, OwnershipContext&, const testing::OwnershipFixture&)> setup;
        bool condition;
        bool admitted;
    };
    const Case cases[] = {
        {"nothing blocks", [](auto&, auto&, auto&) {}, true, true},
        {"drain held", [](auto& state, auto&, auto&) { ASSERT_TRUE(claim_native_drain(state, k_op_a).ok()); },
         true, false},
        {"stop requested", [](auto& state, auto&, auto&) { request_native_stop(state); }, true, false},
        {"cleanup unconfirmed", [](auto& state, auto&, auto&) { mark_native_cleanup_unconfirmed(state); }, true,
         false},
        {"caller's condition false", [](auto&, auto&, auto&) {}, false, false},
        {"context of another generation",
         [](auto&, auto& context, auto&) { context.generation = "00000000-0000-0000-0000-000000000000"; }, true,
         false},
        {"context lost its write permission", [](auto&, auto& context, auto&) { context.can_write = false; }, true,
         false},
        {"receipt withdrawn", [](auto&, auto&, auto& fixture) { std::filesystem::remove(fixture.receipt_path); },
         true, false},
    };
    // Each case gets its own directory, fixture, environment and state, so one case's setup cannot
    // leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto fixture = testing::make_ownership_fixture(dir.path());
        ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
        const testing::ScopedEnv user_config("VARNHOLT_USER_CONFIG_PATH", fixture->user_config_path.string());
        const StateLayout layout = state_layout_for_root(dir.path());
        auto resolved = resolve_ownership_context(layout);
        ASSERT_TRUE(resolved.ok() && resolved->has_value());
        // A copy, so a setup can change the generation or the write permission of the context it
        // passes in.
        OwnershipContext context = **resolved;
        NativeDrainState state;
        c.setup(state, context, *fixture);

        const bool condition = c.condition;
        auto admission = begin_native_work(state, layout, context, [condition] { return condition; });
        EXPECT_EQ(admission.has_value(), c.admitted);
        // A refused admission leaves the count at zero; an admitted one is counted until it ends.
        EXPECT_EQ(active_work_count(state), c.admitted ? 1u : 0u);
        if (admission) {
            end_native_work(*admission);
            EXPECT_EQ(active_work_count(state), 0u);
        }
    }
}

// The state's refusal comes first: the caller's condition is never called while the drain is held.
TEST_F(OwnedDrainTest, CallersConditionIsNotAskedWhileTheStateRefuses) {
    ASSERT_TRUE(claim_native_drain(m_state, k_op_a).ok());
    int asked = 0;
    EXPECT_FALSE(begin([&] {
        ++asked;
        return true;
    }));
    EXPECT_EQ(asked, 0);
}

TEST_F(OwnedDrainTest, NamedConditionsOfTheCallers) {
    std::atomic<bool> accepting_work{false};
    const AdmissionCondition run_start = while_accepting_work(accepting_work);
    EXPECT_FALSE(begin(run_start));
    accepting_work = true;  // read at the admission, not when the condition was made
    EXPECT_TRUE(begin(run_start));
    EXPECT_FALSE(begin(request_is_current(false)));
    EXPECT_TRUE(begin(request_is_current(true)));
    EXPECT_TRUE(begin(unconditional()));
    EXPECT_EQ(active_work_count(m_state), 0u);  // every admission above ended with its temporary
}

TEST_F(OwnedDrainTest, AnAdmissionEndsExactlyOnce) {
    auto first = begin();
    auto second = begin();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(active_work_count(m_state), 2u);

    end_native_work(*first);
    EXPECT_FALSE(first->active());
    // Ending a second time, and then destroying the ended admission, each leave the count alone.
    // An admission ends exactly once.
    end_native_work(*first);
    EXPECT_EQ(active_work_count(m_state), 1u);
    first.reset();
    EXPECT_EQ(active_work_count(m_state), 1u);

    NativeWorkAdmission moved = std::move(*second);
    // A moved-from admission is inactive, so destroying it ends nothing; the work now belongs to
    // moved.
    EXPECT_FALSE(second->active());
    second.reset();
    EXPECT_EQ(active_work_count(m_state), 1u);

    auto third = begin();
    ASSERT_TRUE(third);
    EXPECT_EQ(active_work_count(m_state), 2u);
    moved = std::move(*third);  // the admission assigned over ends
    EXPECT_EQ(active_work_count(m_state), 1u);
    third.reset();
    EXPECT_EQ(active_work_count(m_state), 1u);
    end_native_work(moved);
    EXPECT_EQ(active_work_count(m_state), 0u);
}

TEST_F(OwnedDrainTest, ReleaseWaitsForTheWorkInFlight) {
    auto work = begin();
    ASSERT_TRUE(work);
    // A claim does not look at the work in flight; it only stops new work.
    EXPECT_EQ(outcome(claim_native_drain(m_state, k_op_a)), "ok");
    EXPECT_FALSE(begin());
    // Check reports false while admitted work is still counted, and release refuses until that
    // count reaches zero.
    EXPECT_EQ(outcome(check_native_drain(m_state, k_op_a)), "false");
    EXPECT_EQ(outcome(release_native_drain(m_state, k_op_a)), k_not_completed);

    end_native_work(*work);
    EXPECT_EQ(outcome(check_native_drain(m_state, k_op_a)), "true");
    EXPECT_EQ(outcome(release_native_drain(m_state, k_op_a)), "ok");
    EXPECT_TRUE(begin());
}

TEST_F(OwnedDrainTest, CountsEveryAdmissionOfManyThreads) {
    constexpr int k_threads = 8;
    constexpr int k_rounds = 25;
    // All threads start admitting together to raise the chance of overlap.
    std::latch start{k_threads};
    std::atomic<int> admitted{0};
    // The highest active count any thread saw while holding its admission. It must lie between 1
    // and the number of threads.
    std::atomic<std::uint64_t> highest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < k_rounds; ++round) {
                auto work = begin();
                if (!work) continue;
                ++admitted;
                const std::uint64_t seen = active_work_count(m_state);
                std::uint64_t previous = highest.load();
                // Raises highest to seen unless another thread already stored more. A failed
                // exchange reloads previous, and the loop tests again.
                while (seen > previous && !highest.compare_exchange_weak(previous, seen)) {
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), k_threads * k_rounds);
    EXPECT_GE(highest.load(), 1u);
    EXPECT_LE(highest.load(), static_cast<std::uint64_t>(k_threads));
    // Every admission ended when its work went out of scope at the end of its round.
    EXPECT_EQ(active_work_count(m_state), 0u);
}

TEST_F(OwnedDrainTest, DrainClaimedAmidConcurrentWorkAdmitsNothingAfterwards) {
    constexpr int k_threads = 6;
    std::latch all_admitted_once{k_threads};
    std::atomic<bool> claimed{false};
    std::atomic<bool> finish{false};
    std::atomic<int> admitted_after_claim{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            bool counted = false;
            while (!finish.load()) {
                // Read before beginning, so an admission counted here began after the claim, which
                // was made before the flag was set.
                const bool claimed_before = claimed.load();
                auto work = begin();
                if (work && claimed_before) ++admitted_after_claim;
                if (!counted) {
                    counted = true;
                    all_admitted_once.count_down();
                }
                work.reset();
                // Let the claimer at the lock between two admissions.
                std::this_thread::yield();
            }
        });
    }
    // Waits until every thread has been admitted once, so work is really in flight when the drain
    // is claimed.
    all_admitted_once.wait();
    ASSERT_TRUE(claim_native_drain(m_state, k_op_a).ok());
    claimed = true;

    // Uses the real clock and pause, and returns drained once the last admitted work of the
    // threads has ended.
    auto waited = wait_for_native_drain(m_state, k_op_a, system_drain_timing());
    ASSERT_TRUE(waited.ok()) << waited.error().to_string();
    EXPECT_EQ(*waited, DrainWait::drained);
    EXPECT_EQ(active_work_count(m_state), 0u);

    finish = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted_after_claim.load(), 0);
    EXPECT_EQ(active_work_count(m_state), 0u);
    EXPECT_EQ(outcome(release_native_drain(m_state, k_op_a)), "ok");
    // Releasing lifts the block, so admissions succeed again.
    EXPECT_TRUE(begin());
}

TEST_F(OwnedDrainTest, DrainWaitHoldsNoLockWhileWorkIsInFlight) {
    auto work = begin();
    ASSERT_TRUE(work);
    ASSERT_TRUE(claim_native_drain(m_state, k_op_a).ok());

    std::latch pausing{1};
    std::latch work_ended{1};
    std::atomic<int> pauses{0};
    // Replaces the clock and pause. The first pause signals the main thread and then blocks until
    // the work has ended.
    const DrainTiming timing{
        .now = [] { return std::chrono::steady_clock::now(); },
        .pause =
            [&](std::chrono::milliseconds duration) {
                // The wait polls in steps of 25 ms.
                EXPECT_EQ(duration, std::chrono::milliseconds(25));
                if (pauses++ == 0) {
                    pausing.count_down();
                    work_ended.wait();
                }
            },
    };
    std::optional<Result<DrainWait>> waited;
    std::thread drainer([&] { waited.emplace(wait_for_native_drain(m_state, k_op_a, timing)); });

    pausing.wait();
    // The drainer sits in its pause: every operation on the state must go
    // through, or this thread would block here for good.
    EXPECT_EQ(active_work_count(m_state), 1u);
    EXPECT_TRUE(native_drain_blocks_work(m_state));
    EXPECT_FALSE(begin());
    end_native_work(*work);
    work_ended.count_down();
    drainer.join();

    ASSERT_TRUE(waited && waited->ok());
    EXPECT_EQ(**waited, DrainWait::drained);
    // After one pause the work has ended, so the next check finds the drain complete.
    EXPECT_EQ(pauses.load(), 1);
}

TEST_F(OwnedDrainTest, DrainWaitGivesUpAfterThirtySecondsAndStaysHeld) {
    auto work = begin();
    ASSERT_TRUE(work);
    ASSERT_TRUE(claim_native_drain(m_state, k_op_a).ok());
    testing::FakeClock clock;
    // The work is never ended, so the wait runs out its limit on the fake clock and reports
    // timed_out rather than an error.
    auto waited = wait_for_native_drain(m_state, k_op_a, {clock.steady(), clock.pause()});
    ASSERT_TRUE(waited.ok());
    EXPECT_EQ(*waited, DrainWait::timed_out);
    EXPECT_EQ(clock.pauses(), 1200);  // 30 s in steps of 25 ms
    // Timing out does not release. The operation still holds the drain, and release still needs
    // the work to end.
    EXPECT_EQ(outcome(claim_native_drain(m_state, k_op_b)), k_held_elsewhere);
    EXPECT_EQ(outcome(release_native_drain(m_state, k_op_a)), k_not_completed);

    end_native_work(*work);
    EXPECT_EQ(outcome(release_native_drain(m_state, k_op_a)), "ok");
    EXPECT_FALSE(native_drain_blocks_work(m_state));
}

TEST_F(OwnedDrainTest, DrainWaitEndsWithTheErrorOfAChangeDuringThePause) {
    struct Case {
        const char* name;
        std::function<void(NativeDrainState&, NativeWorkAdmission&)> during_pause;
        const char* error;
    };
    const Case cases[] = {
        {"released by a resume of the same operation",
         [](auto& state, auto& work) {
             end_native_work(work);
             ASSERT_TRUE(release_native_drain(state, k_op_a).ok());
         },
         k_ownership_changed},
        {"taken over by another operation",
         [](auto& state, auto& work) {
             end_native_work(work);
             ASSERT_TRUE(release_native_drain(state, k_op_a).ok());
             ASSERT_TRUE(claim_native_drain(state, k_op_b).ok());
         },
         k_ownership_changed},
        {"cleanup became unconfirmed", [](auto& state, auto&) { mark_native_cleanup_unconfirmed(state); },
         k_cleanup_unconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, so one case's release or flag cannot reach the next; the
        // layout and context are shared.
        NativeDrainState state;
        auto work = begin_native_work(state, m_layout, m_context, unconditional());
        ASSERT_TRUE(work);
        ASSERT_TRUE(claim_native_drain(state, k_op_a).ok());
        testing::FakeClock clock;
        auto waited = wait_for_native_drain(state, k_op_a,
                                            {clock.steady(), clock.pause([&] { c.during_pause(state, *work); })});
        ASSERT_FALSE(waited.ok());
        EXPECT_EQ(waited.error().to_string(), c.error);
        EXPECT_EQ(clock.pauses(), 1);
    }
}

TEST(NativeDrainWait, AnOperationThatHoldsNoDrainFailsAtOnce) {
    NativeDrainState state;
    ASSERT_TRUE(claim_native_drain(state, k_op_b).ok());
    testing::FakeClock clock;
    // Another operation holds the drain, so the wait fails before any pause.
    auto waited = wait_for_native_drain(state, k_op_a, {clock.steady(), clock.pause()});
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().to_string(), k_ownership_changed);
    EXPECT_EQ(clock.pauses(), 0);
}

}  // namespace
}  // namespace zorla::state
