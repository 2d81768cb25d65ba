/*
 * Coordinates native work with ownership operations through one shared NativeDrainState. Work
 * enters with begin_native_work, which counts it under the state's mutex, and the returned
 * NativeWorkAdmission lowers the count exactly once. An ownership operation calls
 * drain_native_work to claim the state, switch accepting_work off and poll until the count is
 * zero, then calls resume_native_work to release and reopen. Where both locks are needed, the
 * update admission lock is taken before the drain mutex.
 */
#include "state/drain.hpp"

#include <string>
#include <thread>
#include <utility>

namespace zorla::state {

namespace {

constexpr std::string_view k_drain_held_elsewhere = "Another ownership operation holds the native drain";
constexpr std::string_view k_drain_not_completed = "This operation does not own a completed native drain";
constexpr std::string_view k_drain_ownership_changed = "Native drain ownership changed";
constexpr std::string_view k_cleanup_unconfirmed =
    "Native process cleanup could not be confirmed; restart this service before changing data";
constexpr std::string_view k_writers_did_not_drain = "Native writers did not drain. Existing data was preserved.";

}  // namespace

Result<void> claim_native_drain(NativeDrainState& state, std::string_view operation_id) {
    const std::lock_guard lock(state.m_mutex);
    if (state.m_holder && *state.m_holder != operation_id) return Error::message(k_drain_held_elsewhere);
    state.m_holder = std::string(operation_id);
    return {};
}

Result<void> release_native_drain(NativeDrainState& state, std::string_view operation_id) {
    const std::lock_guard lock(state.m_mutex);
    // If holder "op1" still has one admission counted, the release is refused and the holder stays
    // in place, so the owner can wait and retry.
    if (!state.m_holder || *state.m_holder != operation_id || state.m_active != 0 || state.m_cleanup_unconfirmed) {
        return Error::message(k_drain_not_completed);
    }
    state.m_holder.reset();
    return {};
}

Result<bool> check_native_drain(NativeDrainState& state, std::string_view operation_id) {
    const std::lock_guard lock(state.m_mutex);
    // Ownership is tested before the cleanup flag, so a caller that lost the drain hears that even
    // when cleanup is also unconfirmed.
    if (!state.m_holder || *state.m_holder != operation_id) return Error::message(k_drain_ownership_changed);
    if (state.m_cleanup_unconfirmed) return Error::message(k_cleanup_unconfirmed);
    return state.m_active == 0;
}

bool native_drain_blocks_work(const NativeDrainState& state) {
    const std::lock_guard lock(state.m_mutex);
    return state.m_holder.has_value() || state.m_stop_requested || state.m_cleanup_unconfirmed;
}

std::uint64_t active_work_count(NativeDrainState& state) {
    const std::lock_guard lock(state.m_mutex);
    return state.m_active;
}

void mark_native_cleanup_unconfirmed(NativeDrainState& state) {
    const std::lock_guard lock(state.m_mutex);
    state.m_cleanup_unconfirmed = true;
}

void request_native_stop(NativeDrainState& state) {
    const std::lock_guard lock(state.m_mutex);
    state.m_stop_requested = true;
}

AdmissionCondition unconditional() {
    return [] { return true; };
}

AdmissionCondition request_is_current(bool current) {
    return [current] { return current; };
}

AdmissionCondition while_accepting_work(const std::atomic<bool>& accepting_work) {
    // This captures a reference and reads the flag only when called, which happens under the drain
    // lock during admission.
    return [&accepting_work] { return accepting_work.load(); };
}

NativeWorkAdmission& NativeWorkAdmission::operator=(NativeWorkAdmission&& other) noexcept {
    if (this != &other) {
        // Ending the current admission first returns its count to its own state; the self-check
        // keeps a self-move from ending the admission it would keep.
        end();
        m_state = std::exchange(other.m_state, nullptr);
    }
    return *this;
}

void NativeWorkAdmission::end() noexcept {
    // Nulling the pointer before locking makes a second end, or the destructor after
    // end_native_work, stop at the check below.
    NativeDrainState* state = std::exchange(m_state, nullptr);
    if (state == nullptr) return;
    const std::lock_guard lock(state->m_mutex);
    --state->m_active;
}

std::optional<NativeWorkAdmission> begin_native_work(NativeDrainState& state, const StateLayout& base,
                                                     const OwnershipContext& context,
                                                     const AdmissionCondition& condition) {
    const std::lock_guard lock(state.m_mutex);
    // The cheap flag tests come first, so the caller's condition and the ownership files are
    // consulted only when the state itself does not refuse.
    if (state.m_holder || state.m_stop_requested || state.m_cleanup_unconfirmed) return std::nullopt;
    if (!condition()) return std::nullopt;
    // Checked under the lock, so a drain claimed after this admission is
    // sure to find the work counted.
    if (!ownership_context_unchanged(base, context)) return std::nullopt;
    ++state.m_active;
    return NativeWorkAdmission(state);
}

void end_native_work(NativeWorkAdmission& admission) { admission.end(); }

DrainTiming system_drain_timing() {
    return DrainTiming{
        .now = [] { return std::chrono::steady_clock::now(); },
        .pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
    };
}

Result<DrainWait> wait_for_native_drain(NativeDrainState& state, std::string_view operation_id,
                                        const DrainTiming& timing) {
    // The deadline is fixed once, before the first check, and each timeout decision follows a
    // fresh check; with the system timing that allows about 1200 pauses of 25 ms.
    const auto deadline = timing.now() + k_native_drain_timeout;
    for (;;) {
        auto drained = check_native_drain(state, operation_id);
        if (!drained.ok()) return std::move(drained).error();
        if (*drained) return DrainWait::drained;
        if (timing.now() >= deadline) return DrainWait::timed_out;
        timing.pause(k_native_drain_poll);
    }
}

Result<void> drain_native_work(NativeDrainState& drain, AdmissionOwner& admission_owner,
                               std::atomic<bool>& accepting_work, std::string_view operation_id,
                               const DrainTiming& timing) {
    {
        auto admission = admission_owner.lock();
        // The claim happens while the update admission lock is held, and accepting_work goes off
        // before that lock is released; a refused claim returns with the flag untouched.
        if (auto claimed = claim_native_drain(drain, operation_id); !claimed.ok()) return claimed;
        accepting_work.store(false);
    }
    // Both locks are released: the work in flight must be able to end while
    // this waits.
    auto waited = wait_for_native_drain(drain, operation_id, timing);
    // A lost drain or unconfirmed cleanup comes back as unavailable with only its text kept;
    // accepting_work stays off on every failure path.
    if (!waited.ok()) return Error::of_kind(ErrorKind::unavailable, waited.error().to_string());
    if (*waited == DrainWait::timed_out) {
        return Error::of_kind(ErrorKind::unavailable, std::string(k_writers_did_not_drain));
    }
    return {};
}

Result<void> resume_native_work(NativeDrainState& drain, AdmissionOwner& admission_owner,
                                std::atomic<bool>& accepting_work, std::string_view operation_id) {
    auto admission = admission_owner.lock();
    if (auto released = release_native_drain(drain, operation_id); !released.ok()) return released;
    // Work reopens only when no update pause owns admission and the state no longer blocks. After
    // request_native_stop, for example, the release succeeds yet accepting_work stays false.
    accepting_work.store(!admission.owner().has_value() && !native_drain_blocks_work(drain));
    return {};
}

}  // namespace zorla::state
