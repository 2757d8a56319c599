// Linked into every test program: GoogleTest's watcher of the main thread is
// started, and seen running, before the first test.
//
// On Windows GoogleTest keeps its per-thread values (the SCOPED_TRACE stack,
// the result reporter) in a registry that starts a watcher thread the first
// time a thread uses one. Where that first use is in the last test, the
// watcher is created a few lines before the program ends. Wine 10 (and Wine 8
// now and then) dies of SIGSEGV when a process terminates while one of its
// threads is still in its start-up, before it runs any Windows code: exit
// status -11 after "[  PASSED  ]". Started here, the watcher is up long
// before the end.

#include "program_start/watcher_thread_start.h"

#include "common/unique_handle.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <set>

namespace {

// Threads that have run their first Windows code: the loader calls TLS
// callbacks in a new thread once its start-up is done, before its entry point.
constexpr unsigned kAttachSlots = 256;
std::atomic<DWORD> attachedThreads[kAttachSlots];
std::atomic<unsigned> attachCount{0};

void NTAPI RecordThreadAttach(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH) return;
    attachedThreads[attachCount.fetch_add(1) % kAttachSlots].store(::GetCurrentThreadId());
}

extern "C" __attribute__((section(".CRT$XLK"), used))
const PIMAGE_TLS_CALLBACK kivoRecordThreadAttach = RecordThreadAttach;

bool HasAttached(DWORD threadId) {
    for (const std::atomic<DWORD>& slot : attachedThreads)
        if (slot.load() == threadId) return true;
    return false;
}

}  // namespace

std::set<DWORD> testsupport::ThreadsOfThisProcess() {
    std::set<DWORD> ids;
    // A snapshot's failure value is INVALID_HANDLE_VALUE, as CreateFile's.
    const Nv::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
    return ids;
}

namespace {

class WatcherThreadStart : public testing::Environment {
public:
    void SetUp() override {
        const std::set<DWORD> before = testsupport::ThreadsOfThisProcess();
        { SCOPED_TRACE("starts GoogleTest's watcher of the main thread"); }
        std::set<DWORD> started;
        for (DWORD id : testsupport::ThreadsOfThisProcess())
            if (!before.count(id)) started.insert(id);
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                for (DWORD id : started)
                    if (!HasAttached(id)) return false;
                return true;
            },
            testsupport::kHangBound, "the threads GoogleTest started to run"));
    }
};

const testing::Environment* const watcherThreadStart = testing::AddGlobalTestEnvironment(new WatcherThreadStart);

}  // namespace
