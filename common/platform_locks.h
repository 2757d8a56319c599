#pragma once
// The tree's locks, on the platform's own primitives. Under MinGW's posix
// threads, std::mutex, std::recursive_mutex and std::condition_variable go
// through winpthreads: a contended wait sleeps on an event or a semaphore, a
// wineserver round trip under Wine, and a std::recursive_mutex (initialised
// statically, so its destructor does nothing) keeps the block its first lock
// allocated for ever. A slim lock and its condition wait on an address and
// need no freeing; a critical section frees what it holds when deleted.

#include <winsock2.h>
#include <windows.h>

#include <type_traits>

namespace Nv {

// A slim reader/writer lock, taken exclusively only; not recursive. Meets the
// Lockable requirements, so std::lock_guard and std::unique_lock take it.
// Needs no destruction, so a lock in a static stays usable while the module's
// statics are being destroyed.
class SlimLock {
public:
    constexpr SlimLock() noexcept = default;
    SlimLock(const SlimLock&) = delete;  // an SRW lock is never moved or copied
    SlimLock& operator=(const SlimLock&) = delete;

    void lock() noexcept { ::AcquireSRWLockExclusive(&srw_); }
    bool try_lock() noexcept { return ::TryAcquireSRWLockExclusive(&srw_) != FALSE; }
    void unlock() noexcept { ::ReleaseSRWLockExclusive(&srw_); }

private:
    friend class SlimCondition;
    SRWLOCK srw_ = SRWLOCK_INIT;
};
static_assert(std::is_trivially_destructible_v<SlimLock>);

// A condition variable waited on with a SlimLock held. A wait may also end
// without a wake (spurious or stolen wake-ups): callers re-check their
// condition in a loop.
class SlimCondition {
public:
    constexpr SlimCondition() noexcept = default;
    SlimCondition(const SlimCondition&) = delete;
    SlimCondition& operator=(const SlimCondition&) = delete;

    // Called with `held` locked; returns with it locked again.
    void Wait(SlimLock& held) noexcept { ::SleepConditionVariableSRW(&cv_, &held.srw_, INFINITE, 0); }
    // The same, for at most timeoutMs; false when the time ran out first.
    bool Wait(SlimLock& held, DWORD timeoutMs) noexcept {
        return ::SleepConditionVariableSRW(&cv_, &held.srw_, timeoutMs, 0) != FALSE;
    }
    void WakeOne() noexcept { ::WakeConditionVariable(&cv_); }
    void WakeAll() noexcept { ::WakeAllConditionVariable(&cv_); }

private:
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};
static_assert(std::is_trivially_destructible_v<SlimCondition>);

// A critical section: recursive, and Lockable like SlimLock.
class RecursiveLock {
public:
    RecursiveLock() noexcept { ::InitializeCriticalSection(&section_); }  // cannot fail since Windows Vista
    ~RecursiveLock() { ::DeleteCriticalSection(&section_); }
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() noexcept { ::EnterCriticalSection(&section_); }
    bool try_lock() noexcept { return ::TryEnterCriticalSection(&section_) != FALSE; }
    void unlock() noexcept { ::LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

}  // namespace Nv
