#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "state/admission.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::state {

class NativeWorkAdmission;

/// The native drain state of one daemon process: which ownership operation
/// holds the drain, how much native work is in flight, and whether a stop
/// was requested or the cleanup of earlier native work is unconfirmed.
/// Created free (no holder, no work, both flags clear) at service start and
/// shared by reference with every task; it must outlive every admission it
/// grants.
///
/// Locking: one mutex, `m_mutex`, guards every field. Each operation below
/// takes it for that operation only and never waits, sleeps or blocks on
/// another task while holding it (`begin_native_work` does read the
/// ownership files under it). When the update admission lock
/// (state/admission.hpp) is needed too, it is taken first. Callable from
/// any thread.
class NativeDrainState {
public:
    NativeDrainState() = default;
    NativeDrainState(const NativeDrainState&) = delete;
    NativeDrainState& operator=(const NativeDrainState&) = delete;

private:
    friend Result<void> claim_native_drain(NativeDrainState&, std::string_view);
    friend Result<void> release_native_drain(NativeDrainState&, std::string_view);
    friend Result<bool> check_native_drain(NativeDrainState&, std::string_view);
    friend bool native_drain_blocks_work(const NativeDrainState&);
    friend std::uint64_t active_work_count(NativeDrainState&);
    friend void mark_native_cleanup_unconfirmed(NativeDrainState&);
    friend void request_native_stop(NativeDrainState&);
    friend class NativeWorkAdmission;
    friend std::optional<NativeWorkAdmission> begin_native_work(NativeDrainState&, const StateLayout&,
                                                               const OwnershipContext&,
                                                               const std::function<bool()>&);

    mutable std::mutex m_mutex;
    // Everything below is guarded by m_mutex.
    /// The operation id that holds the drain.
    std::optional<std::string> m_holder;
    /// Native work admitted and not yet ended.
    std::uint64_t m_active = 0;
    /// Never cleared within a process.
    bool m_cleanup_unconfirmed = false;
    /// Never cleared within a process.
    bool m_stop_requested = false;
};

/// Makes `operation_id` the holder of the drain. Claiming again with the
/// holder's own id succeeds and changes nothing. Does not look at the work in
/// flight or the flags. Error: "Another ownership operation holds the native
/// drain" when another operation holds it (nothing changes).
Result<void> claim_native_drain(NativeDrainState& state, std::string_view operation_id);

/// Removes the holder when it is `operation_id`, no work is in flight and
/// cleanup is not unconfirmed. Otherwise nothing changes and the error is
/// "This operation does not own a completed native drain".
Result<void> release_native_drain(NativeDrainState& state, std::string_view operation_id);

/// Whether the drain held by `operation_id` is complete (no work in flight).
/// Errors: "Native drain ownership changed" when `operation_id` is not the
/// holder; "Native process cleanup could not be confirmed; restart this
/// service before changing data" when cleanup is unconfirmed.
Result<bool> check_native_drain(NativeDrainState& state, std::string_view operation_id);

/// True while a drain is held, a stop was requested or cleanup is
/// unconfirmed: no native work is admitted then.
bool native_drain_blocks_work(const NativeDrainState& state);

/// The native work admitted and not yet ended.
std::uint64_t active_work_count(NativeDrainState& state);

/// Records that the daemon cannot confirm that earlier native work ended.
/// Permanent for the life of the state.
void mark_native_cleanup_unconfirmed(NativeDrainState& state);

/// Records that a stop or restart was requested. Permanent for the life of
/// the state; setting it again changes nothing.
void request_native_stop(NativeDrainState& state);

/// The caller's own part of an admission decision. It runs while the drain
/// lock is held, so it must be quick and must not take the update admission
/// lock or the drain lock.
using AdmissionCondition = std::function<bool()>;

/// Remote steps and the remote loop: no condition of their own.
AdmissionCondition unconditional();
/// Private local API routes: the request's context was present and current
/// when the router checked it (decided before the admission).
AdmissionCondition request_is_current(bool current);
/// Run start: `accepting_work` is on at the moment of admission. The flag
/// must outlive the condition.
AdmissionCondition while_accepting_work(const std::atomic<bool>& accepting_work);

/// One admitted piece of native work: while it exists it counts once in
/// `active_work_count`. It ends exactly once: by `end_native_work`, or when
/// it is destroyed or assigned over, whichever comes first. Movable, not
/// copyable; a moved-from admission counts for nothing.
class [[nodiscard]] NativeWorkAdmission {
public:
    NativeWorkAdmission(NativeWorkAdmission&& other) noexcept : m_state(other.m_state) { other.m_state = nullptr; }
    NativeWorkAdmission& operator=(NativeWorkAdmission&& other) noexcept;
    NativeWorkAdmission(const NativeWorkAdmission&) = delete;
    NativeWorkAdmission& operator=(const NativeWorkAdmission&) = delete;
    ~NativeWorkAdmission() { end(); }

    /// Whether this admission still counts as work in flight.
    bool active() const { return m_state != nullptr; }

private:
    friend std::optional<NativeWorkAdmission> begin_native_work(NativeDrainState&, const StateLayout&,
                                                               const OwnershipContext&,
                                                               const std::function<bool()>&);
    friend void end_native_work(NativeWorkAdmission&);

    explicit NativeWorkAdmission(NativeDrainState& state) : m_state(&state) {}
    void end() noexcept;

    NativeDrainState* m_state;
};

/// Admits one piece of native work, or gives nullopt. Under the drain lock
/// it admits only when no drain is held, no stop was requested, cleanup is
/// not unconfirmed, `condition` holds, and `ownership_context_unchanged`
/// confirms `context` against the base layout `base` (tested in that order;
/// the ownership files are read only when everything before passed). A drain
/// claimed afterwards finds this work counted.
[[nodiscard]] std::optional<NativeWorkAdmission> begin_native_work(NativeDrainState& state,
                                                                   const StateLayout& base,
                                                                   const OwnershipContext& context,
                                                                   const AdmissionCondition& condition);

/// Ends the admission now (once): the work in flight goes down by one.
/// Calling it again, or destroying the admission afterwards, does nothing.
void end_native_work(NativeWorkAdmission& admission);

/// The clock and the pause of a drain wait, replaceable by tests.
struct DrainTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;
};

/// The steady clock and a sleep of the calling thread.
DrainTiming system_drain_timing();

/// How long an ownership drain waits for the work in flight, and how often
/// it looks.
inline constexpr std::chrono::seconds k_native_drain_timeout{30};
inline constexpr std::chrono::milliseconds k_native_drain_poll{25};

enum class DrainWait { drained, timed_out };

/// Waits until the drain held by `operation_id` is complete: checks with
/// `check_native_drain`, and while work is in flight and the 30 seconds from
/// the first look have not passed, pauses 25 ms (holding no lock) and looks
/// again. A check error ends the wait with that error. A timed-out drain
/// stays held. Blocks the calling thread for the pauses of `timing`.
Result<DrainWait> wait_for_native_drain(NativeDrainState& state, std::string_view operation_id,
                                        const DrainTiming& timing);

/// The ownership drain of `operation_id`: under the update admission lock,
/// claims the drain (`claim_native_drain`) and closes `accepting_work`;
/// then, holding no lock, waits for the work in flight
/// (`wait_for_native_drain`). Blocks the calling thread for the pauses of
/// `timing` (at most 30 seconds).
/// Errors: the claim's refusal as it stands; of kind `unavailable`, the
/// wait's error, or "Native writers did not drain. Existing data was
/// preserved." when the work did not end in time (the drain stays held).
Result<void> drain_native_work(NativeDrainState& drain, AdmissionOwner& admission_owner,
                               std::atomic<bool>& accepting_work, std::string_view operation_id,
                               const DrainTiming& timing);

/// Ends the drain held by `operation_id` (`release_native_drain`) and, under
/// the update admission lock, opens `accepting_work` again unless an update
/// pause or the drain state still blocks work. Error: the release's refusal.
Result<void> resume_native_work(NativeDrainState& drain, AdmissionOwner& admission_owner,
                                std::atomic<bool>& accepting_work, std::string_view operation_id);

}  // namespace zorla::state
