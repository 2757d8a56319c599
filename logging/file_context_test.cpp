// The file context against real files in a folder of the test's own.
#include "logging/file_context.h"
#include "common/unique_handle.h"
#include "logging/file_system_test_fixtures.h"
#include "logging/logger.h"
#include "logging/nv_zel_log.h"
#include "logging/rooted_file_context_test_fixtures.h"
#include "testsupport/temp_folder.h"

#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace NvZelLogging {
namespace {

using testsupport::ReadFileBytes;
using testsupport::TempFolder;
using testsupport::WriteFileBytes;
using testing::RestartListCleanup;
using testing::TestSymbolicLink;

// Set up below a root of the test's own; the logger's refresh is not involved.
using RootedContext = RootedFileContext;

// A folder counts too; a query that fails for another reason than absence reads as false.
bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(FileContextTest, FileNamesAndFolderForIndexes) {
    TempFolder root;
    RootedContext context(root.path(), 1000);
    const std::wstring base = root.path() + L"\\Norvesk\\Log\\Prod\\comp";
    EXPECT_EQ(context.GetBasePath(), base);
    EXPECT_EQ(context.GetFileName(0), base + L".log");
    EXPECT_EQ(context.GetFileName(1), base + L".1.log");
    EXPECT_EQ(context.GetFileName(2), base + L".2.log");
    EXPECT_EQ(context.GetFileName(12), base + L".12.log");
    std::wstring expectedMutex = L"Global\\NvZelLogging_" + base;
    // The first seven characters are "Global\", whose backslash must stay because it selects the
    // kernel namespace. Replacing starts behind it, so only the path part gets underscores.
    std::replace(expectedMutex.begin() + 7, expectedMutex.end(), L'\\', L'_');
    EXPECT_EQ(context.GetMutexName(false), expectedMutex);
    EXPECT_EQ(context.GetMutexName(true), L"Local" + expectedMutex.substr(6));
    EXPECT_NE(context.GetMutexName(false).find(L':'), std::wstring::npos);  // the drive's colon stays
}

// LogFolder only joins strings, so the root need not exist. The default names are compared by
// case, which is why "Default" gets a folder of its own while "default" does not.
TEST(FileContextTest, NamespaceSelectsTheFolderOnlyWhenItIsOnePlainName) {
    const std::wstring root = L"C:\\r";
    const std::wstring defaultFolder = L"C:\\r\\Norvesk\\Log\\Prod";
    // The near misses matter as much as the refusals: "com1.txt" is refused because its part
    // before the dot, in upper case, is COM1, while "console" passes because CON has to match that
    // whole part, not its beginning.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"", defaultFolder},
        {L"default", defaultFolder},
        {L"mq_default", defaultFolder},
        {L"vkx_default", defaultFolder},
        {L"Default", L"C:\\r\\Norvesk\\KR\\Default\\Log\\Prod"},
        {L"tenant-7", L"C:\\r\\Norvesk\\KR\\tenant-7\\Log\\Prod"},
        {L"..", defaultFolder},
        {L".", defaultFolder},
        {L"..\\..\\Windows", defaultFolder},
        {L"a/b", defaultFolder},
        {L"C:", defaultFolder},
        {L"x\ty", defaultFolder},
        {L"name.", defaultFolder},
        {L"name ", defaultFolder},
        {L"a*b", defaultFolder},
        {L"NUL", defaultFolder},
        {L"com1.txt", defaultFolder},
        {L"console", L"C:\\r\\Norvesk\\KR\\console\\Log\\Prod"},
    };
    for (const auto& [space, folder] : cases) EXPECT_EQ(LogFolder(root, space, L"Prod"), folder) << space;
}

// EnsureOpen looks at the size before the write, not at the length of the line. With 99 bytes
// against a limit of 100 the file still takes all 51 bytes and ends at 150.
TEST(FileContextTest, RotatesAtExactlyTheLimitAndNotOneByteBefore) {
    TempFolder root;
    RootedContext context(root.path(), 100);
    WriteFileBytes(context.Log(), std::string(99, 'a'));
    const std::string line = "long line that takes the file well past the limit\r\n";
    context.Write(line);
    EXPECT_FALSE(Exists(context.Log(1)));
    EXPECT_EQ(ReadFileBytes(context.Log()), std::string(99, 'a') + line);

    // The other side of the limit, with a family of its own: 100 is not below 100, so the file
    // opens but fails the size check, and Rotate runs before the line is written.
    TempFolder root2;
    RootedContext full(root2.path(), 100);
    WriteFileBytes(full.Log(), std::string(100, 'b'));
    full.Write("next\r\n");
    EXPECT_EQ(ReadFileBytes(full.Log(1)), std::string(100, 'b'));
    EXPECT_EQ(ReadFileBytes(full.Log()), "next\r\n");
    EXPECT_FALSE(Exists(full.Log(2)));
}

// With a limit of 10 each of these lines fills a file by itself, the first with 12 bytes, so
// writes two to four each rotate first. The fourth finds all three names taken, and the first
// line's file is deleted.
TEST(FileContextTest, KeepsThreeFilesAndNoticesAFileRotatedByOthers) {
    TempFolder root;
    RootedContext context(root.path(), 10);
    for (const char* line : {"first line\r\n", "second line\r\n", "third line\r\n", "fourth line\r\n"})
        context.Write(line);
    EXPECT_EQ(ReadFileBytes(context.Log()), "fourth line\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(1)), "third line\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(2)), "second line\r\n");
    EXPECT_FALSE(Exists(context.Log(3)));
}

// The file is far below its limit, so size cannot cause this rotation: IsNarrow refuses the
// content. Appending narrow text would leave one file in two encodings.
TEST(FileContextTest, Utf16FileIsMovedAsideAndANewFileTakesTheLine) {
    TempFolder root;
    RootedContext context(root.path(), 50000);
    // Both parts have explicit lengths. Taken as a plain literal, the second would end at the zero
    // byte after the h and the file would hold no UTF-16 text.
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("h\0i\0", 4);
    WriteFileBytes(context.Log(), utf16);
    context.Write("line\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(1)), utf16);
    EXPECT_EQ(ReadFileBytes(context.Log()), "line\r\n");
}

// Open refuses a log file that has a second name. Otherwise the new line would show up in
// elsewhere.txt too, since both names lead to the same data. The move changes only the log's own
// name.
TEST(FileContextTest, HardLinkedFileIsMovedAsideAndTheOtherLinkUntouched) {
    TempFolder root;
    RootedContext context(root.path(), 50000);
    WriteFileBytes(context.Log(), "old\r\n");
    const std::wstring other = root.Child(L"elsewhere.txt");
    ASSERT_TRUE(::CreateHardLinkW(other.c_str(), context.Log().c_str(), nullptr));
    context.Write("new\r\n");
    EXPECT_EQ(ReadFileBytes(other), "old\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "new\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(1)), "old\r\n");
}

// Reports one folder as a reparse point, since Wine cannot make junctions,
// and records what CreateDirectories does about it.
class JunctionPath : public FileSystem::Path {
public:
    explicit JunctionPath(std::wstring junction) : junction_(std::move(junction)) {}
    std::vector<std::wstring> removed;
    std::vector<std::wstring> made;

protected:
    DWORD GetAttributes(const std::wstring& path) override {
        // The misreport ends once the folder is made anew. Without that switch the real folder
        // would still look like a junction the next time its attributes are read.
        if (path == junction_ && !replaced_) return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        return Path::GetAttributes(path);
    }
    bool MakeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* sa) override {
        made.push_back(path);
        if (path == junction_) replaced_ = true;
        return Path::MakeDirectory(path, sa);
    }
    bool RemoveEntry(const std::wstring& path, DWORD attributes) override {
        removed.push_back(path);
        return Path::RemoveEntry(path, attributes);
    }

private:
    std::wstring junction_;
    bool replaced_ = false;
};

TEST(FileContextTest, ReparsePointInTheFolderPathIsReplacedByARealFolder) {
    TempFolder root;
    const std::wstring norvesk = root.Child(L"Norvesk");
    ASSERT_TRUE(::CreateDirectoryW(norvesk.c_str(), nullptr));  // stands for the junction
    auto path = std::make_unique<JunctionPath>(norvesk);
    // The context takes over the Path, so a raw pointer is kept to look into it; it is valid only
    // while the context lives.
    JunctionPath* seen = path.get();
    RootedContext context(root.path(), 50000, L"comp", L"", std::move(path));
    EXPECT_EQ(seen->removed, std::vector<std::wstring>{norvesk});
    ASSERT_FALSE(seen->made.empty());
    EXPECT_EQ(seen->made.front(), norvesk);  // replaced before anything below it is made
    context.Write("x\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "x\r\n");
}

// CreateDirectories gets the position behind the root, so with the root absent the first folder
// below it cannot be made. BuildBasePath then clears basePath, and EnsureOpen takes the empty path
// as a reason to open nothing.
TEST(FileContextTest, RootItselfIsNeverCreatedAndAFolderThatCannotBeMadeMeansNoFile) {
    TempFolder root;
    RootedContext missingRoot(root.Child(L"absent"), 50000);
    EXPECT_EQ(missingRoot.GetBasePath(), L"");
    EXPECT_FALSE(Exists(root.Child(L"absent")));
    missingRoot.Write("dropped\r\n");
    EXPECT_FALSE(missingRoot.EnsureOpen());

    WriteFileBytes(root.Child(L"Norvesk"), "a file in the way");
    RootedContext blocked(root.path(), 50000);
    EXPECT_EQ(blocked.GetBasePath(), L"");
    blocked.Write("dropped\r\n");
    EXPECT_EQ(ReadFileBytes(root.Child(L"Norvesk")), "a file in the way");
}

// The thread that owns a mutex can take it again, so the holder must be another thread. The events
// fix the order: the first write runs while the lock is held, the second after the holder has
// ended.
TEST(FileContextTest, BusyLockDropsTheLineAndAnAbandonedOneIsTaken) {
    TempFolder root;
    RootedContext context(root.path(), 50000);
    const std::wstring name = context.GetMutexName(false);
    const Nv::UniqueEvent readyEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Nv::UniqueEvent doneEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE ready = readyEvent.get();
    HANDLE done = doneEvent.get();
    // The holder thread ends without releasing: the mutex becomes abandoned.
    std::thread holder([&] {
        Nv::UniqueMutex held(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
        ::WaitForSingleObject(held.get(), INFINITE);
        ::SetEvent(ready);
        ::WaitForSingleObject(done, INFINITE);
    });
    ::WaitForSingleObject(ready, INFINITE);
    context.Write("dropped while busy\r\n");
    ::SetEvent(done);
    holder.join();
    // This write falls in the back-off period and would wait 50 ms at most, but an abandoned mutex
    // is granted at once. WAIT_ABANDONED has to count as success, or the holder's death would cost
    // this record.
    context.Write("after abandonment\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "after abandonment\r\n");
}

TEST(FileContextTest, RemoveFileFreesTheNameAtOnce) {
    TempFolder root;
    RootedContext context(root.path(), 50000);
    WriteFileBytes(context.Log(), "content");
    // Held open by another reader that allows deletion, as a log reader would.
    Nv::UniqueFile reader(::CreateFileW(context.Log().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    context.RemoveFile(context.Log());
    // Checked while the reader still has the file open. Once it closed, a plain deletion would
    // free the name as well and the test would show nothing.
    EXPECT_FALSE(Exists(context.Log()));
}

// Another process wins the race to make each folder: it stands by the time
// this process's own creation fails with ERROR_ALREADY_EXISTS.
class RacingPath : public FileSystem::Path {
public:
    int lost = 0;

protected:
    bool MakeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* sa) override {
        ::CreateDirectoryW(path.c_str(), nullptr);
        // This attempt comes second and must fail. The error code is read right after it, before
        // another call can overwrite it.
        const bool made = Path::MakeDirectory(path, sa);
        if (!made && ::GetLastError() == ERROR_ALREADY_EXISTS) ++lost;
        return made;
    }
};

TEST(FileContextTest, FolderMadeByAnotherProcessMeanwhileCountsAsMade) {
    TempFolder root;
    auto path = std::make_unique<RacingPath>();
    RacingPath* racing = path.get();
    RootedContext context(root.path(), 50000, L"comp", L"", std::move(path));
    EXPECT_EQ(racing->lost, 3);  // Norvesk, Log, Prod
    EXPECT_EQ(context.GetBasePath(), root.path() + L"\\Norvesk\\Log\\Prod\\comp");
    context.Write("logged\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "logged\r\n");

    // A file in the way is still a failure, not a folder made by another.
    TempFolder blockedRoot;
    WriteFileBytes(blockedRoot.Child(L"Norvesk"), "a file");
    // CreateDirectoryW reports ERROR_ALREADY_EXISTS for a file as well, so the error alone does
    // not prove that a folder stands there; the kind of the entry has to decide.
    RootedContext blocked(blockedRoot.path(), 50000, L"comp", L"", std::make_unique<RacingPath>());
    EXPECT_EQ(blocked.GetBasePath(), L"");
}

// Opens a file the way a scanner or viewer might: read only, with the given
// sharing, so that writing and moving it may be refused meanwhile.
Nv::UniqueFile HoldOpen(const std::wstring& path, DWORD share) {
    // The sharing left out of share is what other openers are refused while the handle lives. A
    // failed open yields an invalid handle, which the callers rule out first: without the obstacle
    // their tests would prove nothing.
    return Nv::UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
}

// Both obstacles stop Rotate before its first move: a held .log when the current file is judged, a
// held .2.log when the oldest is. Shifting the older files before that would already have pushed
// one of them out.
TEST(FileContextTest, RotationThatCannotFreeTheNameLosesNoOlderFile) {
    // Every record needs a rotation: the current file is at the limit.
    const std::string current(20, 'c');
    struct Case {
        const char* name;
        // Puts the obstacle in place; returns what removes it.
        std::function<std::function<void()>(RootedContext&)> block;
    };
    const std::vector<Case> cases = {
        {".log held without write or delete sharing",
         [](RootedContext& c) {
             // std::function needs a callable that can be copied, so the handle sits in a shared
             // pointer and each copy of the returned function closes the same handle.
             auto held = std::make_shared<Nv::UniqueFile>(HoldOpen(c.Log(), FILE_SHARE_READ));
             EXPECT_TRUE(held->valid());
             return [held] { held->reset(); };
         }},
        {".2.log held without delete sharing",
         [](RootedContext& c) {
             auto held = std::make_shared<Nv::UniqueFile>(HoldOpen(c.Log(2), FILE_SHARE_READ | FILE_SHARE_WRITE));
             EXPECT_TRUE(held->valid());
             return [held] { held->reset(); };
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempFolder root;
        const RestartListCleanup cleanup(root.path());
        ClockedFileContext context(root.path(), 20);
        WriteFileBytes(context.Log(), current);
        WriteFileBytes(context.Log(1), "one\r\n");
        WriteFileBytes(context.Log(2), "two\r\n");
        std::function<void()> unblock = test.block(context);
        // With .2.log held, the 20 bytes grow by 15 a write to 35 and then 50. That is past the
        // second limit of 40, so the file is closed and the other 18 records are dropped. With
        // .log held no write gets in, and it stays at 20.
        for (int i = 0; i < 20; ++i) context.Write("while blocked\r\n");
        // A current file that can still be written takes records past the
        // limit while the rotation waits for its retry.
        const std::string kept = ReadFileBytes(context.Log());
        EXPECT_EQ(kept.substr(0, current.size()), current);
        EXPECT_EQ(ReadFileBytes(context.Log(1)), "one\r\n");
        EXPECT_EQ(ReadFileBytes(context.Log(2)), "two\r\n");
        // In the first case Rotate returns at the current file and does not come to the oldest, so
        // no entry is made; in the second, the failed try may ask for one.
        EXPECT_LE(testing::CountRestartDeletions(context.Log(2)), 1) << "one restart entry per name";

        unblock();
        // Without this step EnsureOpen would still refuse at RetryPending, although the way is
        // free. The clock is moved, so the ten seconds need no sleep.
        context.PassRetryPeriod();
        context.Write("after\r\n");
        EXPECT_EQ(ReadFileBytes(context.Log()), "after\r\n");
        EXPECT_EQ(ReadFileBytes(context.Log(1)), kept);
        EXPECT_EQ(ReadFileBytes(context.Log(2)), "one\r\n");
    }
}

TEST(FileContextTest, OldestFileHeldWithDeleteSharingCostsNoRecord) {
    // A viewer keeps .2.log open, allowing deletion: the name of a deleted
    // file stays until its last handle closes (Windows 7, 8.1, Wine), so the
    // oldest must leave its name before it is deleted.
    TempFolder root;
    const RestartListCleanup cleanup(root.path());
    RootedContext context(root.path(), 10);
    WriteFileBytes(context.Log(), std::string(10, 'c'));
    WriteFileBytes(context.Log(1), std::string(10, 'b'));
    WriteFileBytes(context.Log(2), std::string(10, 'a'));
    const Nv::UniqueFile viewer = HoldOpen(context.Log(2), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(viewer.valid());
    // Only the first round meets the held file at .2.log, as the viewer's handle follows it to its
    // new name. The later rounds show that the name was really freed: each 23-byte record is past
    // the limit of 10 and rotates again.
    for (int i = 0; i < 5; ++i) {
        const std::string record = "record " + std::to_string(i) + " of the round\r\n";
        context.Write(record);
        EXPECT_EQ(ReadFileBytes(context.Log()), record) << "record " << i << " was lost";
    }
    EXPECT_EQ(testing::CountRestartDeletions(context.Log(2)), 0);
}

TEST(FileContextTest, IdleWriterWhoseFileBecameTheOldestCostsTheOtherNoRecord) {
    // Two writers of one family: the idle one keeps its handle on the file it
    // wrote, which the other's two rotations turn into .2.log.
    TempFolder root;
    const RestartListCleanup cleanup(root.path());
    RootedContext busy(root.path(), 30);
    RootedContext idle(root.path(), 30);
    idle.Write("the idle writer's record, a full file\r\n");
    std::vector<std::string> written;
    // Record 0 turns the idle writer's file into .1.log and record 1 into .2.log. With record 2 it
    // has to be removed while its writer still holds it open, which is the step under test.
    for (int i = 0; i < 8; ++i) {
        written.push_back("busy record " + std::to_string(i) + ", a full file alone\r\n");
        busy.Write(written.back());
        EXPECT_EQ(ReadFileBytes(busy.Log()), written.back()) << "record " << i << " was lost";
    }
    // The idle context's handle still refers to its own 39-byte file, over the limit of 30.
    // EnsureOpen closes it, opens the file now at the name, finds that full too and rotates once
    // more.
    idle.Write("idle writer again\r\n");
    EXPECT_EQ(ReadFileBytes(idle.Log()), "idle writer again\r\n");
    EXPECT_EQ(ReadFileBytes(idle.Log(1)), written.back());
}

TEST(FileContextTest, RestartDeletionOfAHeldOldestFileIsWithdrawnOnceItIsDeleted) {
    TempFolder root;
    const RestartListCleanup cleanup(root.path());
    ClockedFileContext context(root.path(), 10);
    WriteFileBytes(context.Log(), std::string(10, 'c'));
    WriteFileBytes(context.Log(2), "two\r\n");
    {
        const Nv::UniqueFile held = HoldOpen(context.Log(2), FILE_SHARE_READ);
        ASSERT_TRUE(held.valid());
        // The oldest file is Locked, so Rotate calls Delete, which lists the name for the restart,
        // and returns false. The record still goes into the current file, whose 10 bytes are below
        // the second limit of 20.
        context.Write("while held\r\n");
        ASSERT_EQ(testing::CountRestartDeletions(context.Log(2)), 1);
    }
    context.PassRetryPeriod();
    context.Write("after\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "after\r\n");
    // Left in place, the entry would delete the newer .2.log at the restart.
    EXPECT_EQ(testing::CountRestartDeletions(context.Log(2)), 0);
}

// A process that is neither an administrator nor LocalSystem.
class UnprivilegedPath : public FileSystem::Path {
protected:
    // Only this answer is changed: the rotation still finds the oldest file locked and still calls
    // Delete. What must not follow is the entry in the machine-wide restart list.
    bool MayScheduleRestartDeletion() override { return false; }
};

TEST(FileContextTest, OnlyPrivilegedProcessesAskForARestartDeletion) {
    TempFolder root;
    const RestartListCleanup cleanup(root.path());
    RootedContext context(root.path(), 10, L"comp", L"", std::make_unique<UnprivilegedPath>());
    WriteFileBytes(context.Log(), std::string(10, 'c'));
    WriteFileBytes(context.Log(2), "two\r\n");
    const Nv::UniqueFile held = HoldOpen(context.Log(2), FILE_SHARE_READ);
    ASSERT_TRUE(held.valid());
    context.Write("while held\r\n");
    EXPECT_EQ(testing::CountRestartDeletions(context.Log(2)), 0);
}

// Counts the entries the rotation opens.
class CountingPath : public FileSystem::Path {
public:
    int opened = 0;
    FileSystem::OpenedEntry OpenEntry(const std::wstring& path) override {
        ++opened;
        return Path::OpenEntry(path);
    }
};

TEST(FileContextTest, FailedRotationIsTriedAgainOncePerPeriod) {
    TempFolder root;
    const RestartListCleanup cleanup(root.path());
    auto path = std::make_unique<CountingPath>();
    CountingPath* counting = path.get();
    ClockedFileContext context(root.path(), 10, L"comp", L"", std::move(path));
    WriteFileBytes(context.Log(), std::string(10, 'c'));
    WriteFileBytes(context.Log(2), "two\r\n");
    const Nv::UniqueFile held = HoldOpen(context.Log(2), FILE_SHARE_READ);
    ASSERT_TRUE(held.valid());
    context.Write("first\r\n");
    const int perTry = counting->opened;
    ASSERT_GT(perTry, 0);
    // The first of these writes still goes into the full file, which has 17 bytes after "first",
    // below the second limit of 20. The next finds 36 bytes and closes the file; from then on
    // EnsureOpen returns at RetryPending without opening a name.
    for (int i = 0; i < 50; ++i) context.Write("within the period\r\n");
    EXPECT_EQ(counting->opened, perTry);
    context.PassRetryPeriod();
    context.Write("after the period\r\n");
    EXPECT_EQ(counting->opened, 2 * perTry);
}

// Open fails on a folder, and Rotate gives up when the current entry is neither File nor Missing.
// That judgement comes before the oldest file is touched; otherwise a try would cost an older file
// without freeing the name.
TEST(FileContextTest, FolderWhereTheCurrentFileShouldBeKeepsTheOlderFiles) {
    TempFolder root;
    ClockedFileContext context(root.path(), 50000);
    ASSERT_TRUE(::CreateDirectoryW(context.Log().c_str(), nullptr));
    WriteFileBytes(context.Log(1), "one\r\n");
    WriteFileBytes(context.Log(2), "two\r\n");
    for (int i = 0; i < 5; ++i) context.Write("dropped: a folder has the name\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(1)), "one\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(2)), "two\r\n");
    EXPECT_NE(::GetFileAttributesW(context.Log().c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    ASSERT_TRUE(::RemoveDirectoryW(context.Log().c_str()));
    context.PassRetryPeriod();
    // The name is free now, so Open simply creates the file. No rotation takes place, which is why
    // the older files keep their names as well.
    context.Write("after\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "after\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(1)), "one\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(2)), "two\r\n");
}

TEST(FileContextTest, UndeletableOldestFileIsListedForRestartOnce) {
    TempFolder root;
    const RestartListCleanup cleanup(root.path());
    RootedContext context(root.path(), 10);
    WriteFileBytes(context.Log(), std::string(10, 'c'));
    WriteFileBytes(context.Log(1), "one\r\n");
    WriteFileBytes(context.Log(2), "two\r\n");
    const Nv::UniqueFile held = HoldOpen(context.Log(2), FILE_SHARE_READ);
    ASSERT_TRUE(held.valid());
    // Only the first write reaches Rotate; the others fall in the retry period. The file grows
    // from 10 to 18 and 26 bytes, past the second limit of 20, and the remaining records are
    // dropped.
    for (int i = 0; i < 20; ++i) context.Write("record\r\n");
    EXPECT_EQ(testing::CountRestartDeletions(context.Log(2)), 1);
    EXPECT_EQ(ReadFileBytes(context.Log(2)), "two\r\n");
}

TEST(FileContextTest, FilePast4GiBCountsAsFull) {
    TempFolder root;
    RootedContext context(root.path(), 50000);
    // A size kept in 32 bits would be below the limit of 50000 and the line would be appended.
    // Only the full 64-bit size makes the file move aside.
    const uint64_t size = (uint64_t{1} << 32) + 10;  // its low 32 bits say 10 bytes
    {
        // Sparse where the file system allows: no 4 GiB are written.
        Nv::UniqueFile big(::CreateFileW(context.Log().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(big.valid());
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(size);
        ASSERT_TRUE(::SetFilePointerEx(big.get(), end, nullptr, FILE_BEGIN));
        if (!::SetEndOfFile(big.get())) GTEST_SKIP() << "no room for a file past 4 GiB here";
    }
    context.Write("line\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "line\r\n");
    WIN32_FILE_ATTRIBUTE_DATA moved = {};
    ASSERT_TRUE(::GetFileAttributesExW(context.Log(1).c_str(), GetFileExInfoStandard, &moved));
    EXPECT_EQ((uint64_t{moved.nFileSizeHigh} << 32) | moved.nFileSizeLow, size);
}

TEST(FileContextTest, SymbolicLinkAtALogNameStaysAndTheFilesTakeTheNextNames) {
    // A full current file, so that every record rotates through every name.
    for (const uint32_t linkIndex : {0u, 1u, 2u}) {
        SCOPED_TRACE("link as index " + std::to_string(linkIndex));
        TempFolder root;
        const std::wstring target = root.Child(L"outside.txt");
        WriteFileBytes(target, "precious");
        RootedContext context(root.path(), 10);
        // The other two names get full files, so the first record already has to rotate around the
        // link. With the link as index 0 the family is 1, 2 and 3; as index 1 it is 0, 2 and 3; as
        // index 2 it is 0, 1 and 3.
        for (uint32_t k = 0; k < 3; ++k)
            if (k != linkIndex) WriteFileBytes(context.Log(k), std::string(10, 'c'));
        const TestSymbolicLink link(context.Log(linkIndex), target, false);
        if (!link.made()) GTEST_SKIP() << "this platform makes no symbolic links here";
        FileSystem::Path path;
        const FileSystem::Entry seen = path.Examine(context.Log(linkIndex));
        ASSERT_TRUE(seen == FileSystem::Entry::Link || seen == FileSystem::Entry::Redirected);

        for (const char* record : {"first record\r\n", "second record\r\n", "third record\r\n"}) {
            context.Write(record);
            // Every record is written, to the family's first name that is no link.
            EXPECT_EQ(ReadFileBytes(context.Log(linkIndex == 0 ? 1 : 0)), record);
        }
        EXPECT_EQ(ReadFileBytes(target), "precious");
        EXPECT_EQ(path.Examine(context.Log(linkIndex)), seen) << "the link was moved or removed";
        EXPECT_THAT(context.TakeNotice(), ::testing::HasSubstr("A link holds a name of"));
        // This record rotates past the link again. linkNoticed stays set when TakeNotice empties
        // the text, so no second notice arises.
        context.Write("fourth\r\n");
        EXPECT_EQ(context.TakeNotice(), "") << "one Warning";
    }
}

TEST(FileContextTest, DanglingLinkAtTheCurrentNameNeverCreatesItsTarget) {
    TempFolder root;
    const std::wstring target = root.Child(L"created-through-the-link.txt");
    RootedContext context(root.path(), 50000);
    // Made to an existing file, which then goes: Wine shows no dangling link.
    WriteFileBytes(target, "");
    const TestSymbolicLink link(context.Log(), target, false);
    if (!link.made()) GTEST_SKIP() << "this platform makes no symbolic links here";
    ASSERT_TRUE(::DeleteFileW(target.c_str()));
    // Where the link can be seen, OpenFamily skips index 0 at once. Where the name looks missing,
    // Rotate reports it as free and the next Open fails; MetHiddenEntry then puts index 0 into
    // hiddenLinks, and a second Rotate picks index 1. Both ways end in .1.log.
    context.Write("record\r\n");
    EXPECT_EQ(::GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES) << "the link's target was created";
    EXPECT_EQ(ReadFileBytes(context.Log(1)), "record\r\n");
    EXPECT_THAT(context.TakeNotice(), ::testing::HasSubstr("A link holds a name of"));
}

TEST(FileContextTest, SymbolicLinkAsTheProductFolderNeverReachesItsTarget) {
    TempFolder root;
    const std::wstring target = root.Child(L"elsewhere");
    ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr));  // empty: removable through a followed link
    // The parents are made by hand because the link must stand before the context is set up; the
    // set-up would otherwise make a real Prod folder and take the name.
    ASSERT_TRUE(::CreateDirectoryW(root.Child(L"Norvesk").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(root.Child(L"Norvesk\\Log").c_str(), nullptr));
    const std::wstring folder = root.Child(L"Norvesk\\Log\\Prod");
    const TestSymbolicLink link(folder, target, true);
    if (!link.made()) GTEST_SKIP() << "this platform makes no symbolic links here";

    RootedContext context(root.path(), 50000);
    context.Write("record\r\n");
    EXPECT_NE(::GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES) << "the target folder was removed";
    EXPECT_FALSE(Exists(target + L"\\comp.log")) << "a record was written through the link";
    // Either the link was replaced by a real folder, or no file is written.
    if (!context.GetBasePath().empty()) {
        EXPECT_EQ(FileSystem::Path().Examine(folder), FileSystem::Entry::Folder);
        EXPECT_EQ(ReadFileBytes(context.Log()), "record\r\n");
    }
}

TEST(FileContextTest, LinksSwappedInDuringRotationsNeverReachTheirTarget) {
    // A Unix shell swaps the older names between links to a file outside
    // the log folder and plain files, as fast as it can, while every record
    // rotates: whatever a name held when it was judged, the rename or
    // deletion reaches that entry, never a link's target. A rotation that
    // meets a link where it judged a file fails; the next record tries again.
    TempFolder root;
    const std::wstring outside = root.Child(L"outside.txt");
    WriteFileBytes(outside, "precious");
    ClockedFileContext context(root.path(), 10);
    context.Write("first record, a full file\r\n");
    const std::string done = testing::UnixName(root.Child(L"swapper.done"));
    // Each entry is prepared under another name and then moved into place. A move within one
    // folder replaces the old entry in one step, so the rotation meets a link or a whole file. 100
    // rounds over two names with two moves each give 400 swaps; the last command makes the file
    // that ends the loop below.
    const std::string script =
        "cd " + testing::UnixName(root.Child(L"Norvesk\\Log\\Prod")) +
        " && i=0; while [ $i -lt 100 ]; do for n in comp.1.log comp.2.log; do ln -sf " + testing::UnixName(outside) +
        " $n.l && mv -f $n.l $n; echo plain > $n.p && mv -f $n.p $n; " + "done; i=$((i+1)); done; touch " + done;
    ASSERT_TRUE(testing::RunUnix(L"Z:\\bin\\sh -c " + testing::QuotedUnix(script)));
    const std::wstring doneName = root.Child(L"swapper.done");
    int records = 0;
    for (; records < 20000 && ::GetFileAttributesW(doneName.c_str()) == INVALID_FILE_ATTRIBUTES; ++records) {
        // One race lost to the shell fails a rotation and starts a ten-second pause, in which
        // nothing would be tried. Passing the period before each record keeps the writes racing.
        context.PassRetryPeriod();
        context.Write("record " + std::to_string(records) + ", a full file\r\n");
    }
    ASSERT_NE(::GetFileAttributesW(doneName.c_str()), INVALID_FILE_ATTRIBUTES) << "the swapping shell did not end";
    EXPECT_EQ(ReadFileBytes(outside), "precious") << "after " << records << " records";
    // A race can leave a link under a deletion name; removed from the Unix side, never followed.
    const std::wstring folder = root.Child(L"Norvesk");
    ASSERT_TRUE(testing::RunUnix(L"Z:\\bin\\rm -rf " + testing::QuotedUnix(testing::UnixName(folder))));
    // The removal runs alongside the test. Waiting up to 1000 times 10 ms lets it finish before
    // the temporary folder is destroyed.
    for (int i = 0; i < 1000 && ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(10);
}

TEST(FileContextTest, FolderSwappedForALinkAfterStartUpReceivesNothing) {
    // Whoever can rename a folder of the chain must not steer the files of a
    // process that logs as LocalSystem: the chain is checked at every open.
    TempFolder root;
    const std::wstring target = root.Child(L"elsewhere");
    ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr));
    ClockedFileContext context(root.path(), 30);
    // The record's 36 bytes are past the limit of 30, so the next write has to close and reopen.
    // That matters because the chain of folders is checked when a file is opened, not while one
    // stays open.
    context.Write("before the swap, a full file alone\r\n");
    const std::wstring folder = root.Child(L"Norvesk\\Log");
    ASSERT_TRUE(::MoveFileExW(folder.c_str(), (folder + L".moved").c_str(), 0));
    const TestSymbolicLink link(folder, target, true);
    if (!link.made()) GTEST_SKIP() << "this platform makes no symbolic links here";
    for (int i = 0; i < 3; ++i) {
        // The first write after the swap fails the folder check, which starts the retry period.
        // Passing it makes the next write check the folders anew instead of returning early.
        context.Write("after the swap, a full file alone\r\n");
        context.PassRetryPeriod();
    }
    WIN32_FIND_DATAW data;
    const Nv::UniqueFind find(::FindFirstFileW((target + L"\\*").c_str(), &data));
    std::vector<std::wstring> found;
    if (find.valid()) do
            if (wcscmp(data.cFileName, L".") && wcscmp(data.cFileName, L"..")) found.push_back(data.cFileName);
        while (::FindNextFileW(find.get(), &data));
    EXPECT_THAT(found, ::testing::IsEmpty()) << "a file was made through the swapped folder";
    EXPECT_THAT(context.TakeNotice(), ::testing::HasSubstr("no log file is written there"));
    context.Write("still refused\r\n");
    EXPECT_EQ(context.TakeNotice(), "") << "logged once";
}

// The owner and DACL a folder check reads, as SDDL; Wine shows only what
// the Unix mode bits give.
struct SecurityCase {
    const char* name;
    const wchar_t* sddl;
    bool trusted;
};

// Some cases form pairs. "users may add files" and its inherit-only twin grant users the same
// rights, but an inherit-only entry applies to what is made below, not to the folder itself.
// Likewise everyone may read but not delete. The owner is judged apart from the DACL, since an
// owner can change it.
TEST(FileContextTest, FolderSecurityThatAnAdministratorProcessAccepts) {
    const std::vector<SecurityCase> cases = {
        {"as the product makes it", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)", true},
        {"owned by LocalSystem", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
        {"ProgramData's merged entries: users may add files",
         L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x116;;;BU)", false},
        {"users may add files only below (inherit only)", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;0x116;;;BU)", true},
        {"creator owner entries", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)", true},
        {"owned by a user", L"O:BUD:P(A;OICI;FA;;;SY)", false},
        {"everyone may delete", L"O:BAD:P(A;;FA;;;SY)(A;;0x10000;;;WD)", false},
        {"authenticated users may change the DACL", L"O:SYD:P(A;;FA;;;SY)(A;;0x40000;;;AU)", false},
        {"everyone reads", L"O:SYD:P(A;;FA;;;SY)(A;;FR;;;WD)", true},
        {"a deny entry alone changes nothing", L"O:SYD:P(A;;FA;;;SY)(D;;FA;;;WD)", true},
        {"no DACL: everyone may do anything", L"O:SY", false},
    };
    for (const SecurityCase& test : cases) {
        SCOPED_TRACE(test.name);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(test.sddl, SDDL_REVISION_1, &descriptor, nullptr));
        // The conversion allocates this memory, and owner and dacl point into it, so it has to
        // stay until the check below has run.
        const Nv::UniqueLocal held(descriptor);
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        BOOL present = FALSE;
        ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
        ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        // A descriptor without a DACL part, as in the last case, reports present as false and is
        // passed on as null. A null DACL grants everything to everyone, unlike an empty one, which
        // grants nothing.
        EXPECT_EQ(FileSystem::IsTrustedFolderSecurity(owner, present ? dacl : nullptr, nullptr), test.trusted);
    }
}

// A platform whose folders carry one crafted descriptor.
struct CraftedSecurity {
    static inline const wchar_t* sddl = nullptr;
    static DWORD WINAPI GetSecurityInfo(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID* owner, PSID*, PACL* dacl,
                                        PACL*, PSECURITY_DESCRIPTOR* descriptor) {
        // Keeps the contract of the real call: an error code comes back instead of a BOOL, owner
        // and dacl point into the descriptor, and the caller frees that with LocalFree, which fits
        // the memory allocated here.
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor, nullptr))
            return ::GetLastError();
        BOOL defaulted = FALSE, present = FALSE;
        ::GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
        ::GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted);
        return ERROR_SUCCESS;
    }
};

TEST(FileContextTest, FolderOthersMayWriteInGetsNoFileInAnAdministratorProcess) {
    ASSERT_TRUE(IsAdministrator()) << "the test runs in an administrator process, as Wine's are";
    static const FileSystem::Calls crafted = {&::CreateFileW, &::GetFileInformationByHandle,
                                              &CraftedSecurity::GetSecurityInfo};
    for (const auto& [sddl, writes] : std::vector<std::pair<const wchar_t*, bool>>{
             {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;AU)", true},
             {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x116;;;BU)", false}}) {
        SCOPED_TRACE(testing::ContainsIgnoringCase(sddl, L"BU") ? "users may write" : "protected");
        CraftedSecurity::sddl = sddl;
        TempFolder root;
        // Set up as the logger's first refresh does in an administrator process.
        class AdminContext : public RootedContext {
        public:
            // FoldersAreSafe passes isAdmin on at each open, so setting it here, after the base
            // constructor, is early enough for the write below. The member is protected, hence the
            // derived class.
            AdminContext(const std::wstring& root)
                : RootedContext(root, 50000, L"comp", L"", std::make_unique<FileSystem::Path>(crafted)) {
                isAdmin = true;
            }
        } context(root.path());
        context.Write("record\r\n");
        EXPECT_EQ(Exists(context.Log()), writes);
        EXPECT_EQ(context.HasNotice(), !writes);
    }
}

// Plays the links of a platform that makes them (Windows; Wine 8 and 10 make
// none): `link` is a symbolic link to `target`. Opened without
// FILE_FLAG_OPEN_REPARSE_POINT, the call reaches the target, creating it
// where the disposition creates, as a create through a dangling link does on
// Windows; with the flag it opens the link itself, a placeholder file at the
// link's name whose attributes carry FILE_ATTRIBUTE_REPARSE_POINT.
struct WindowsLink {
    static inline std::wstring link;
    static inline std::wstring target;
    // Information is asked for by handle, without a name, so the placeholder is recognised by the
    // low half of its file index.
    static inline DWORD placeholderIndex = 0;
    static HANDLE WINAPI CreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                    DWORD disposition, DWORD flags, HANDLE templateFile) {
        if (::CompareStringOrdinal(name, -1, link.c_str(), -1, TRUE) != CSTR_EQUAL)
            return ::CreateFileW(name, access, share, attributes, disposition, flags, templateFile);
        if (!(flags & FILE_FLAG_OPEN_REPARSE_POINT))
            return ::CreateFileW(target.c_str(), access, share, attributes, disposition, flags, templateFile);
        // CREATE_NEW asks for a free name. The link occupies its name even when the target is
        // gone, so the call fails as for an existing file.
        if (disposition == CREATE_NEW) {
            ::SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        // Whatever disposition was asked for, the placeholder is opened as it is, so its content
        // is not cut off. Delete-on-close is dropped so that closing the handle keeps it: the test
        // reads its text at the end.
        return ::CreateFileW(name, access, share, nullptr, OPEN_EXISTING, flags & ~FILE_FLAG_DELETE_ON_CLOSE,
                             templateFile);
    }
    static BOOL WINAPI GetInformation(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
        if (!::GetFileInformationByHandle(handle, info)) return FALSE;
        if (info->nFileIndexLow == placeholderIndex) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        return TRUE;
    }
};

TEST(FileContextTest, WindowsLinkAtTheCurrentNameIsOpenedAsItselfAndLeftInPlace) {
    static const FileSystem::Calls windows = {&WindowsLink::CreateFile, &WindowsLink::GetInformation,
                                              &::GetSecurityInfo};
    for (const bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling" : "to an existing file");
        TempFolder root;
        // Building the context makes the folders and yields the name for the link. The members of
        // WindowsLink are then filled in before the write, which is what first opens the log file.
        RootedContext context(root.path(), 50000, L"comp", L"", std::make_unique<FileSystem::Path>(windows));
        WindowsLink::link = context.Log();
        WindowsLink::target = root.Child(L"target.txt");
        if (!dangling) WriteFileBytes(WindowsLink::target, "precious");
        WriteFileBytes(WindowsLink::link, "the link itself");
        {
            const Nv::UniqueFile placeholder(::CreateFileW(WindowsLink::link.c_str(), FILE_READ_ATTRIBUTES,
                                                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            BY_HANDLE_FILE_INFORMATION info = {};
            ASSERT_TRUE(::GetFileInformationByHandle(placeholder.get(), &info));
            WindowsLink::placeholderIndex = info.nFileIndexLow;
        }
        // Confirms that the emulation shows a link at all. An entry judged as a plain file would
        // simply take the record.
        EXPECT_EQ(FileSystem::Path(windows).Examine(context.Log()), FileSystem::Entry::Link);
        context.Write("record\r\n");
        if (dangling)
            EXPECT_FALSE(Exists(WindowsLink::target)) << "created through the link";
        else
            EXPECT_EQ(ReadFileBytes(WindowsLink::target), "precious");
        EXPECT_EQ(ReadFileBytes(WindowsLink::link), "the link itself");
        EXPECT_EQ(ReadFileBytes(context.Log(1)), "record\r\n");
    }
}

// The logger with its file context below a root of the test's own.
class RootedLogger : public LoggerWin {
public:
    explicit RootedLogger(std::wstring root) : root_(std::move(root)) {}
    // The arguments are ignored, so the names given to InitializeW do not decide the file. The
    // fixture's own names do, and they must match the path the test reads.
    std::unique_ptr<FileContext> CreateFileContext(const std::wstring&, const std::wstring&, const std::wstring&,
                                                   int32_t, uint32_t) override {
        return std::make_unique<RootedContext>(root_, 50000);
    }
    void Record(const char* text) { WriteUntaggedA(Info, "%s", text); }

private:
    std::wstring root_;
};

TEST(FileContextTest, LinkAtTheCurrentNameIsOneWarningRecordOfTheLog) {
    TempFolder root;
    const std::wstring target = root.Child(L"outside.txt");
    WriteFileBytes(target, "precious");
    const std::wstring current = root.Child(L"Norvesk\\Log\\Prod\\comp.log");
    ASSERT_TRUE(
        FileSystem::Path().CreateDirectories(root.Child(L"Norvesk\\Log\\Prod"), root.path().size() + 1, nullptr));
    const TestSymbolicLink link(current, target, false);
    if (!link.made()) GTEST_SKIP() << "this platform makes no symbolic links here";
    {
        RootedLogger logger(root.path());
        logger.InitializeW(nullptr, L"Prod", L"comp", Verbose, 0);
        for (int i = 0; i < 5; ++i) logger.Record("record");
        logger.Uninitialize();
    }
    EXPECT_EQ(ReadFileBytes(target), "precious");
    bool endsWhole = true;
    int warnings = 0, records = 0;
    // With the link at index 0 the family starts at .1.log, so the records and the Warning are
    // looked for there.
    for (const std::string& line :
         SplitLogLines(ReadFileBytes(root.Child(L"Norvesk\\Log\\Prod\\comp.1.log")), endsWhole)) {
        if (line.find(" .W: FileContext::EnsureOpen: A link holds a name of ") != std::string::npos) ++warnings;
        // " I: record" is 10 characters long. The length is tested first because size() - 10 would
        // wrap around for a shorter line.
        if (line.size() > 10 && line.compare(line.size() - 10, 10, " I: record") == 0) ++records;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(records, 5);
}

TEST(FileContextTest, PathOperations) {
    TempFolder root;
    FileSystem::Path path;
    const std::wstring a = root.Child(L"a.log");
    const std::wstring b = root.Child(L"b.log");
    EXPECT_FALSE(path.FileExists(a));
    EXPECT_FALSE(path.FileExists(root.path()));  // a directory is not a file
    WriteFileBytes(a, "A");
    WriteFileBytes(b, "B");
    EXPECT_TRUE(path.FileExists(a));
    EXPECT_TRUE(path.Move(a, b));  // replaces the target
    EXPECT_EQ(ReadFileBytes(b), "A");
    path.Delete(b);
    path.Delete(b);  // absent: nothing happens
    EXPECT_FALSE(path.FileExists(b));
    // The position starts behind the root, and all three levels are missing, so one call has to
    // make x, y and z in turn.
    EXPECT_TRUE(path.CreateDirectories(root.Child(L"x\\y\\z"), root.path().size() + 1, nullptr));
    EXPECT_TRUE(Exists(root.Child(L"x\\y\\z")));
}

}  // namespace
}  // namespace NvZelLogging
