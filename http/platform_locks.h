#pragma once
// Locks of the HTTP client on the platform's own primitives.
//
// Why not std::mutex and std::recursive_mutex: with MinGW's posix threads
// they are initialised statically, so their destructors do nothing, while
// the threads library allocates their state at the first lock (20 bytes, and
// an event handle once contended). One such lock per request, or per send,
// leaves that behind every time: a heap walk showed one block per exchange.
// A critical section and a slim lock give everything back.

#include <winsock2.h>
#include <windows.h>

namespace Nv::Http {

// Holds a slim lock for one scope.
class SlimGuard {
public:
    explicit SlimGuard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~SlimGuard() { ReleaseSRWLockExclusive(&lock_); }
    SlimGuard(const SlimGuard&) = delete;
    SlimGuard& operator=(const SlimGuard&) = delete;

private:
    SRWLOCK& lock_;
};

// Recursive; meets the Lockable requirements, so std::lock_guard takes it.
class RecursiveLock {
public:
    RecursiveLock() { InitializeCriticalSection(&section_); }
    ~RecursiveLock() { DeleteCriticalSection(&section_); }
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() { EnterCriticalSection(&section_); }
    bool try_lock() { return TryEnterCriticalSection(&section_) != FALSE; }
    void unlock() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

// A flag that one thread sets and another waits for, on a slim lock and a
// condition variable (neither holds anything to release).
class DoneFlag {
public:
    void Set() {
        AcquireSRWLockExclusive(&lock_);
        done_ = true;
        WakeAllConditionVariable(&changed_);
        ReleaseSRWLockExclusive(&lock_);
    }
    // Wakes Wait as Set does, but leaves the flag unset.
    void Wake() {
        AcquireSRWLockExclusive(&lock_);
        woken_ = true;
        WakeAllConditionVariable(&changed_);
        ReleaseSRWLockExclusive(&lock_);
    }
    // Until Set, or (when untilWoken) until Wake, or until timeoutMs have
    // passed; returns whether it is set.
    bool Wait(bool untilWoken, DWORD timeoutMs = INFINITE) {
        const ULONGLONG start = GetTickCount64();
        AcquireSRWLockExclusive(&lock_);
        while (!done_ && !(untilWoken && woken_)) {
            DWORD wait = INFINITE;
            if (timeoutMs != INFINITE) {
                const ULONGLONG spent = GetTickCount64() - start;
                if (spent >= timeoutMs) break;
                wait = static_cast<DWORD>(timeoutMs - spent);
            }
            SleepConditionVariableSRW(&changed_, &lock_, wait, 0);
        }
        const bool done = done_;
        ReleaseSRWLockExclusive(&lock_);
        return done;
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    bool done_ = false;
    bool woken_ = false;
};

}  // namespace Nv::Http
