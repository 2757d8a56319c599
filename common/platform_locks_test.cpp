/*
 * Exercises the lock and condition wrappers with real threads. Exclusion is checked by trying the
 * lock from a second thread, and the waits are bounded so that a lost wake-up fails the test
 * instead of hanging it.
 */
#include "common/platform_locks.h"

#include "testsupport/wait_until.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using testsupport::kHangBound;
using testsupport::WaitUntil;

constexpr DWORD kHangBoundMs = static_cast<DWORD>(kHangBound.count());

// Each waiter comes back from its timed wait woken, not timed out.
TEST(PlatformLocks, WakeAllWakesEveryWaiter) {
    Nv::SlimLock lock;
    Nv::SlimCondition changed;
    int asleep = 0;
    bool go = false;
    int woken = 0;
    auto waiter = [&] {
        // Both waiters can be inside this guard's scope at once, because Wait gives the lock up
        // while it sleeps and takes it back before returning.
        const std::lock_guard<Nv::SlimLock> held(lock);
        ++asleep;
        while (!go) {
            // Leaving here skips the count below, so a timed-out waiter makes the final check on
            // woken fail.
            if (!changed.Wait(lock, kHangBoundMs)) return;
        }
        ++woken;
    };
    std::thread first(waiter);
    std::thread second(waiter);
    // The waiters let go of the lock only inside their waits.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::lock_guard<Nv::SlimLock> held(lock);
            return asleep == 2;
        },
        kHangBound, "both waiters asleep"));
    {
        const std::lock_guard<Nv::SlimLock> held(lock);
        go = true;
        changed.WakeAll();
    }
    first.join();
    second.join();
    EXPECT_EQ(woken, 2);
}

// A wait may also end early (a spurious wake-up); one that runs out says so.
TEST(PlatformLocks, TimedWaitReportsTheTimeOut) {
    Nv::SlimLock lock;
    Nv::SlimCondition never;
    const std::lock_guard<Nv::SlimLock> held(lock);
    bool timedOut = false;
    // An early wake-up returns true and costs one attempt; the first wait that times out ends the
    // loop.
    for (int attempt = 0; attempt < 100 && !timedOut; ++attempt) timedOut = !never.Wait(lock, 1);
    // Read before the expectations, whose own work could change the last error.
    const DWORD error = ::GetLastError();
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT));
}

TEST(PlatformLocks, SlimLockExcludesOtherThreads) {
    Nv::SlimLock lock;
    auto takenElsewhere = [&] {
        bool taken = false;
        std::thread([&] {
            // The thread that takes the lock must also release it, so both happen here.
            taken = lock.try_lock();
            if (taken) lock.unlock();
        }).join();
        return taken;
    };
    {
        const std::lock_guard<Nv::SlimLock> held(lock);
        EXPECT_FALSE(takenElsewhere());
    }
    EXPECT_TRUE(takenElsewhere());
}

TEST(PlatformLocks, RecursiveLockReentersAndExcludesOtherThreads) {
    Nv::RecursiveLock lock;
    const std::lock_guard<Nv::RecursiveLock> outer(lock);
    ASSERT_TRUE(lock.try_lock());  // its owner enters again
    // Undoes only the second entry; outer still owns the section while the other thread tries it.
    lock.unlock();
    // Starts as true, so the check below passes only if the thread ran and was refused.
    bool takenElsewhere = true;
    std::thread([&] {
        takenElsewhere = lock.try_lock();
        if (takenElsewhere) lock.unlock();
    }).join();
    EXPECT_FALSE(takenElsewhere);
}

}  // namespace
