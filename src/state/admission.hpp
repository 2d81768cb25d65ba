#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace zorla::state {

/// `admission_owner` of the running service: the owner token of the update
/// admission pause, behind the update admission lock.
///
/// The update admission lock is held by every change of the service's
/// `accepting_work` flag (a `std::atomic<bool>`, read and written without a
/// lock, but only changed while this lock is held), by the ownership drain
/// and resume, by POST /stop, by queue writes and run starts for their whole
/// handling, and by the web-server restart.
///
/// Lock order: this lock first, then the `NativeDrainState` lock
/// (state/drain.hpp). Never the other way round, and never take this lock
/// inside an `AdmissionCondition`.
///
/// One per service, shared by reference; safe to use from any thread.
class AdmissionOwner {
public:
    /// Holds the update admission lock for its lifetime and gives access to
    /// the owner it guards. Movable, so a handler can keep it across its
    /// decision.
    class Lock {
    public:
        /// The pause owner's token; absent when no update pause is held.
        std::optional<std::string>& owner() { return *m_owner; }
        const std::optional<std::string>& owner() const { return *m_owner; }

    private:
        friend class AdmissionOwner;
        explicit Lock(AdmissionOwner& admission) : m_lock(admission.m_mutex), m_owner(&admission.m_owner) {}

        std::unique_lock<std::mutex> m_lock;
        std::optional<std::string>* m_owner;
    };

    AdmissionOwner() = default;
    AdmissionOwner(const AdmissionOwner&) = delete;
    AdmissionOwner& operator=(const AdmissionOwner&) = delete;

    /// Takes the update admission lock, blocking until it is free. The lock
    /// is held only for short synchronous sections: never across a wait for
    /// native work.
    Lock lock() { return Lock(*this); }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_owner;  // guarded by m_mutex
};

}  // namespace zorla::state
