#include "program_start/watcher_thread_start.h"

#include <gtest/gtest.h>

// The last test of a program used to be the first to use GoogleTest's
// per-thread values, whose watcher thread was then still starting when the
// process ended (SIGSEGV on Wine). By now it is running: a trace starts no thread.
TEST(ProgramStart, ATraceInATestStartsNoThread) {
    const std::set<DWORD> before = testsupport::ThreadsOfThisProcess();
    ASSERT_FALSE(before.empty());
    { SCOPED_TRACE("a test's first trace"); }
    EXPECT_EQ(testsupport::ThreadsOfThisProcess(), before);
}
