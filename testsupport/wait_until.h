#pragma once
// The one way a test waits for another thread or process: a bounded poll of
// a condition it can observe, that names what it waited for. A regression
// then fails in seconds with that name instead of at CTest's time-out.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

namespace testsupport {

// Polls `predicate` every 10 ms until it holds or `timeout` has passed. Use as
// ASSERT_TRUE(WaitUntil(...)) or EXPECT_TRUE(...): the failure message says
// what was awaited and for how long.
template <class Predicate>
testing::AssertionResult WaitUntil(Predicate&& predicate, std::chrono::milliseconds timeout, const std::string& what) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
    for (;;) {
        if (predicate()) return testing::AssertionSuccess();
        if (::GetTickCount64() >= deadline)
            return testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << what;
        ::Sleep(10);
    }
}

// The bound of waits that guard against a hang, not against slowness.
inline constexpr std::chrono::milliseconds kHangBound{60000};

}  // namespace testsupport
