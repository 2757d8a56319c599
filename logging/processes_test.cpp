// Writers in several real processes sharing one log file.
#include "logging/file_system_test_fixtures.h"
#include "logging/rooted_file_context_test_fixtures.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace NvZelLogging {
namespace {

using testsupport::BinPath;
using testsupport::ChildProcess;
using testsupport::ReadFileBytes;
using testsupport::TempFolder;
using testsupport::WriteFileBytes;

// Keeps a path with spaces one argument. It escapes nothing, which is enough for paths because
// Windows file names cannot hold a quote.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::vector<std::string> SplitLines(const std::string& text) {
    bool endsWhole = true;
    std::vector<std::string> lines = SplitLogLines(text, endsWhole);
    // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value; the caller
    // still gets the lines.
    EXPECT_TRUE(endsWhole) << "the file ends inside a line";
    return lines;
}

TEST(ProcessesTest, ConcurrentWritersLeaveWholeLinesInLockOrder) {
    TempFolder root;
    const std::wstring ticketName = L"KivoLogTicket_" + std::to_wstring(::GetCurrentProcessId());
    // The section has no file of its own behind it and starts zeroed, which is why lastTicket can
    // start at 0 below. It is created before the writers and kept open, so the count lives on in
    // whatever order they start and end.
    Nv::UniqueKernelHandle tickets(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), ticketName.c_str()));
    constexpr int kWriters = 4;
    constexpr int kCount = 40;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<ChildProcess>(Quoted(BinPath(L"logging_writer.exe")) + L" write " +
                                                         Quoted(root.path()) + L" shared " + std::to_wstring(w) + L" " +
                                                         std::to_wstring(kCount) + L" " + ticketName));
    for (auto& writer : writers) ASSERT_EQ(writer->Wait(60000), 0u);

    RootedFileContext names(root.path(), 0, L"shared");
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(names.Log()));
    // The whole line must match, so two interleaved records fail. The writer's number is a single
    // digit, so kWriters cannot go above 10 without a change here.
    const std::regex record(
        R"(.{23} \[[0-9a-f]{4,}\.[0-9a-f]{4,}\]  I: Writer::Record: ticket (\d{8}) writer (\d) seq (\d+) ([a-z])+)");
    long lastTicket = 0;
    std::map<int, int> nextSeq;
    int records = 0;
    for (const std::string& line : lines) {
        if (line.empty() || line.find("***  LOGGING") != std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << line.substr(0, 120);
        const long ticket = std::stol(m[1]);
        const int writer = std::stoi(m[2]);
        EXPECT_GT(ticket, lastTicket) << "a line was appended out of lock order";
        lastTicket = ticket;
        // Each writer counts from 0, the value a new map entry has, so a lost, repeated or
        // reordered record shows here even when the tickets rise.
        EXPECT_EQ(std::stoi(m[3]), nextSeq[writer]++);
        // " seq " is 5 characters, then come the number, one space and 3000 letters: for seq 12
        // the line ends 3008 characters after the start of " seq ".
        EXPECT_EQ(line.size(), line.find(" seq ") + 5 + m[3].length() + 1 + 3000);
        ++records;
    }
    EXPECT_EQ(records, kWriters * kCount);
}

TEST(ProcessesTest, WriterKilledHoldingTheLockDoesNotStopTheNext) {
    TempFolder root;
    const std::wstring readyName = L"KivoLogHolderReady_" + std::to_wstring(::GetCurrentProcessId());
    // Created before the child starts, and manual-reset, so the signal is not lost if it comes
    // before the wait.
    Nv::UniqueEvent ready(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    RootedFileContext context(root.path(), 50000, L"held");
    ChildProcess holder(Quoted(BinPath(L"logging_writer.exe")) + L" hold " + Quoted(root.path()) + L" held " +
                        readyName);
    ASSERT_EQ(::WaitForSingleObject(ready.get(), 30000), WAIT_OBJECT_0);

    // The other component's lock is a different mutex and stays free.
    RootedFileContext other(root.path(), 50000, L"other");
    EXPECT_NE(other.GetMutexName(false), context.GetMutexName(false));
    other.Write("other component\r\n");
    EXPECT_EQ(ReadFileBytes(other.Log()), "other component\r\n");

    context.Write("dropped: the lock is held elsewhere\r\n");
    // Killing the owner abandons the mutex, and Windows grants an abandoned mutex to the next
    // waiter, so the write below gets it. The exact content expected afterwards shows that the
    // dropped record is not kept for later.
    holder.Kill();
    context.Write("after the holder died\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "after the holder died\r\n");
}

TEST(ProcessesTest, EveryProcessOfAConcurrentFirstStartUpLogs) {
    // All of them make the same missing folders at the same moment; the
    // losers of each creation race must still log.
    TempFolder root;
    const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
    constexpr int kRacers = 16;
    Nv::UniqueKernelHandle ready(::CreateSemaphoreW(nullptr, 0, kRacers, (L"KivoLogRaceReady_" + suffix).c_str()));
    // Manual-reset, so the one SetEvent lets all the racers through; an auto-reset event would
    // release just one.
    Nv::UniqueEvent gate(::CreateEventW(nullptr, TRUE, FALSE, (L"KivoLogRaceGate_" + suffix).c_str()));
    std::vector<std::unique_ptr<ChildProcess>> racers;
    for (int r = 0; r < kRacers; ++r)
        racers.push_back(std::make_unique<ChildProcess>(
            Quoted(BinPath(L"logging_writer.exe")) + L" race " + Quoted(root.path()) + L" racing " +
            std::to_wstring(r) + L" KivoLogRaceReady_" + suffix + L" KivoLogRaceGate_" + suffix));
    // The semaphore starts at 0, so these 16 waits pass only after 16 releases. Opening the gate
    // earlier would let the first racers make the folders alone.
    for (int r = 0; r < kRacers; ++r) ASSERT_EQ(::WaitForSingleObject(ready.get(), 60000), WAIT_OBJECT_0);
    ::SetEvent(gate.get());
    std::vector<DWORD> exits;
    for (auto& racer : racers) exits.push_back(racer->Wait(60000));
    EXPECT_THAT(exits, ::testing::Each(0u)) << "4: a process found no log folder";

    RootedFileContext names(root.path(), 0, L"racing");
    std::set<std::string> seen;
    // The set removes order and repeats: the test asks that each racer's line is there, not who
    // came first.
    for (const std::string& line : SplitLines(ReadFileBytes(names.Log()))) seen.insert(line);
    for (int r = 0; r < kRacers; ++r) EXPECT_EQ(seen.count("racer " + std::to_string(r)), 1u) << r;
}

// Another program holding a log file open, reading and sharing read only.
class FileLocker {
public:
    explicit FileLocker(const std::wstring& path)
        : readyName_(L"KivoLogLocked_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(counter_++)),
          ready_(::CreateEventW(nullptr, TRUE, FALSE, readyName_.c_str())),
          child_(Quoted(BinPath(L"logging_writer.exe")) + L" lock " + Quoted(path) + L" " + readyName_) {
        // A constructor cannot use ASSERT, so a time-out is left in locked_ for the test to check.
        locked_ = ::WaitForSingleObject(ready_.get(), 30000) == WAIT_OBJECT_0;
    }
    bool locked() const { return locked_; }
    // Waiting after the kill makes sure the process is gone, and its file handle with it, before
    // the test writes again.
    void Release() {
        child_.Kill();
        child_.Wait();
    }

private:
    // Gives each locker its own event name, so that none can meet an event an earlier locker's
    // child has signalled.
    static inline int counter_ = 0;
    // Members are initialised in this order: the name, then the event, then the child, which is
    // given the name. Moving child_ up would read a string not yet constructed.
    std::wstring readyName_;
    Nv::UniqueEvent ready_;
    ChildProcess child_;
    bool locked_ = false;
};

TEST(ProcessesTest, FileHeldByAnotherProgramCostsRecordsButNoOlderFile) {
    struct Case {
        const char* name;
        uint32_t heldIndex;
    };
    for (const Case test : {Case{".log held", 0}, Case{".2.log held", 2}}) {
        SCOPED_TRACE(test.name);
        TempFolder root;
        const testing::RestartListCleanup cleanup(root.path());
        ClockedFileContext context(root.path(), 10, L"held");
        const std::string current(10, 'c');
        WriteFileBytes(context.Log(), current);  // full: every record rotates
        WriteFileBytes(context.Log(1), "one\r\n");
        WriteFileBytes(context.Log(2), "two\r\n");
        FileLocker locker(context.Log(test.heldIndex));
        ASSERT_TRUE(locker.locked());
        for (int i = 0; i < 30; ++i) context.Write("record while held\r\n");
        // A current file that can still be written takes records past the
        // limit while the rotation waits for its retry.
        const std::string kept = ReadFileBytes(context.Log());
        // With .log held no record can be added and kept is just the 10 bytes; with .2.log held
        // records may follow them. The first 10 bytes must survive in both cases.
        EXPECT_EQ(kept.substr(0, current.size()), current);
        EXPECT_EQ(ReadFileBytes(context.Log(1)), "one\r\n");
        EXPECT_EQ(ReadFileBytes(context.Log(2)), "two\r\n");
        // Thirty records arrive while the rotation is blocked; they may leave one deletion
        // registered for .2.log, not one each.
        EXPECT_LE(testing::CountRestartDeletions(context.Log(2)), 1);

        locker.Release();
        // Without this step the rotation would still be waiting for its retry.
        context.PassRetryPeriod();
        context.Write("after\r\n");
        // One rotation has moved the files on by one: the current file to .1.log and "one" to
        // .2.log, while "two", the oldest, is gone.
        EXPECT_EQ(ReadFileBytes(context.Log()), "after\r\n");
        EXPECT_EQ(ReadFileBytes(context.Log(1)), kept);
        EXPECT_EQ(ReadFileBytes(context.Log(2)), "one\r\n");
    }
}

using CountingContext = ClockedFileContext;

TEST(ProcessesTest, LockHeldByAHungProcessCostsOneWaitPerPeriod) {
    TempFolder root;
    const std::wstring readyName = L"KivoLogHungHolder_" + std::to_wstring(::GetCurrentProcessId());
    Nv::UniqueEvent ready(::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    CountingContext context(root.path(), 50000, L"hung");
    ChildProcess holder(Quoted(BinPath(L"logging_writer.exe")) + L" hold " + Quoted(root.path()) + L" hung " +
                        readyName);
    ASSERT_EQ(::WaitForSingleObject(ready.get(), 30000), WAIT_OBJECT_0);

    // The first write waits in full, times out and starts the back-off; the other 19 add no long
    // wait.
    for (int i = 0; i < 20; ++i) context.Write("dropped\r\n");
    EXPECT_EQ(context.longWaits, 1);
    // One millisecond short of the period's end there is still no long wait; the next millisecond
    // makes it due.
    context.now += FileContext::kBusyLockBackOffMs - 1;
    context.Write("dropped\r\n");
    EXPECT_EQ(context.longWaits, 1);
    context.now += 1;  // the period is over: wait once more
    for (int i = 0; i < 20; ++i) context.Write("dropped\r\n");
    EXPECT_EQ(context.longWaits, 2);

    // Still within the period, a lock that is free again is taken at once.
    holder.Kill();
    holder.Wait();
    context.Write("after the holder died\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "after the holder died\r\n");
    // The success above ended the back-off, so this write asks for the full wait again. It is
    // counted although the lock is free: longWaits counts long waits begun, not time-outs.
    context.Write("waits again\r\n");
    EXPECT_EQ(context.longWaits, 3);
}

}  // namespace
}  // namespace NvZelLogging

namespace NvZelLogging {
namespace {

TEST(ProcessesTest, ShortHoldsDuringTheBackOffCostNoRecord) {
    // After one time-out the lock is in its back-off period; the holder keeps
    // it 10 ms more, then holds it 2 ms in every 4, as a healthy writer may:
    // no record may be lost to such holds.
    TempFolder root;
    // 200 records of at most 12 bytes stay far below 1 MiB, so no rotation moves lines out of the
    // file that is counted.
    CountingContext context(root.path(), 1 << 20, L"contended");
    const std::wstring name = context.GetMutexName(false);
    const Nv::UniqueEvent heldEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Nv::UniqueEvent briefEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Nv::UniqueEvent stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE held = heldEvent.get(), brief = briefEvent.get(), stop = stopEvent.get();
    // A mutex is owned by a thread, so a second thread of this process shuts the writer out as
    // another process would.
    std::thread holder([&] {
        // OpenMutexW does not create a mutex, so the thread relies on context having been
        // constructed first.
        const Nv::UniqueMutex lock(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
        ::WaitForSingleObject(lock.get(), INFINITE);
        ::SetEvent(held);
        ::WaitForSingleObject(brief, INFINITE);
        ::Sleep(10);
        ::ReleaseMutex(lock.get());
        // This wait is both the 2 ms gap in which the lock is free and the check for the end.
        while (::WaitForSingleObject(stop, 2) == WAIT_TIMEOUT) {
            ::WaitForSingleObject(lock.get(), INFINITE);
            ::Sleep(2);
            ::ReleaseMutex(lock.get());
        }
    });
    ASSERT_EQ(::WaitForSingleObject(held, 30000), WAIT_OBJECT_0) << "the holder took the lock";
    // This write has to time out before brief is set: that starts the back-off in which the
    // following records are written.
    context.Write("dropped: the lock is held past the wait\r\n");
    ::SetEvent(brief);
    constexpr int kRecords = 200;
    for (int i = 0; i < kRecords; ++i) context.Write("record " + std::to_string(i) + "\r\n");
    ::SetEvent(stop);
    holder.join();
    const std::vector<std::string> lines = SplitLines(ReadFileBytes(context.Log()));
    // Exactly 200: the record dropped above must stay out, and none written during the short holds
    // may be missing.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kRecords));
}

}  // namespace
}  // namespace NvZelLogging
