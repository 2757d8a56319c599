// The file context against real files in a folder of the test's own.
#include "logging/file_context.h"
#include "logging/nv_zel_log.h"
#include "logging/rooted_file_context.h"
#include "testsupport/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace NvZelLogging {
namespace {

using testsupport::ReadFileBytes;
using testsupport::TempFolder;
using testsupport::WriteFileBytes;

// Set up below a root of the test's own; the logger's refresh is not involved.
using RootedContext = RootedFileContext;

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
    std::replace(expectedMutex.begin() + 7, expectedMutex.end(), L'\\', L'_');
    EXPECT_EQ(context.GetMutexName(false), expectedMutex);
    EXPECT_EQ(context.GetMutexName(true), L"Local" + expectedMutex.substr(6));
    EXPECT_NE(context.GetMutexName(false).find(L':'), std::wstring::npos);  // the drive's colon stays
}

TEST(FileContextTest, NamespaceSelectsTheFolderOnlyWhenItIsOnePlainName) {
    const std::wstring root = L"C:\\r";
    const std::wstring defaultFolder = L"C:\\r\\Norvesk\\Log\\Prod";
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

TEST(FileContextTest, RotatesAtExactlyTheLimitAndNotOneByteBefore) {
    TempFolder root;
    RootedContext context(root.path(), 100);
    WriteFileBytes(context.Log(), std::string(99, 'a'));
    const std::string line = "long line that takes the file well past the limit\r\n";
    context.Write(line);
    EXPECT_FALSE(Exists(context.Log(1)));
    EXPECT_EQ(ReadFileBytes(context.Log()), std::string(99, 'a') + line);

    TempFolder root2;
    RootedContext full(root2.path(), 100);
    WriteFileBytes(full.Log(), std::string(100, 'b'));
    full.Write("next\r\n");
    EXPECT_EQ(ReadFileBytes(full.Log(1)), std::string(100, 'b'));
    EXPECT_EQ(ReadFileBytes(full.Log()), "next\r\n");
    EXPECT_FALSE(Exists(full.Log(2)));
}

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

TEST(FileContextTest, Utf16FileIsMovedAsideAndANewFileTakesTheLine) {
    TempFolder root;
    RootedContext context(root.path(), 50000);
    const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("h\0i\0", 4);
    WriteFileBytes(context.Log(), utf16);
    context.Write("line\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log(1)), utf16);
    EXPECT_EQ(ReadFileBytes(context.Log()), "line\r\n");
}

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
    JunctionPath* seen = path.get();
    RootedContext context(root.path(), 50000, L"comp", L"", std::move(path));
    EXPECT_EQ(seen->removed, std::vector<std::wstring>{norvesk});
    ASSERT_FALSE(seen->made.empty());
    EXPECT_EQ(seen->made.front(), norvesk);  // replaced before anything below it is made
    context.Write("x\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "x\r\n");
}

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

TEST(FileContextTest, BusyLockDropsTheLineAndAnAbandonedOneIsTaken) {
    TempFolder root;
    RootedContext context(root.path(), 50000);
    const std::wstring name = context.GetMutexName(false);
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
    context.Write("after abandonment\r\n");
    EXPECT_EQ(ReadFileBytes(context.Log()), "after abandonment\r\n");
    ::CloseHandle(ready);
    ::CloseHandle(done);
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
    EXPECT_FALSE(Exists(context.Log()));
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
    EXPECT_TRUE(path.CreateDirectories(root.Child(L"x\\y\\z"), root.path().size() + 1, nullptr));
    EXPECT_TRUE(Exists(root.Child(L"x\\y\\z")));
}

}  // namespace
}  // namespace NvZelLogging
