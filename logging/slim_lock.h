#pragma once
// The logger's locks, on slim reader/writer locks: contended, they wait on an
// address rather than on a kernel object, which under Wine keeps the
// wineserver out of every record's path.

#include <windows.h>

namespace NvZelLogging {

// A slim reader/writer lock taken exclusively, not recursive.
class SlimLock {
public:
    SlimLock() = default;
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;
    void lock() { ::AcquireSRWLockExclusive(&srw_); }
    void unlock() { ::ReleaseSRWLockExclusive(&srw_); }

private:
    friend class SlimCondition;
    SRWLOCK srw_ = SRWLOCK_INIT;
};

// A condition variable for SlimLock; its waits stay on an address too.
class SlimCondition {
public:
    SlimCondition() = default;
    SlimCondition(const SlimCondition&) = delete;
    SlimCondition& operator=(const SlimCondition&) = delete;
    // Called with `held` locked; returns with it locked again.
    void Wait(SlimLock& held) { ::SleepConditionVariableSRW(&cv_, &held.srw_, INFINITE, 0); }
    void WakeOne() { ::WakeConditionVariable(&cv_); }

private:
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

}  // namespace NvZelLogging
