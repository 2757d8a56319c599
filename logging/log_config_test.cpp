// Settings, log root and identity against the real Wine registry and token.
// Values go under a product key of the test's own; values the test must set
// at the shared base key are saved and restored.
#include "logging/log_config.h"
#include "logging/logger.h"
#include "logging/nv_zel_log.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_registry_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace NvZelLogging {
namespace {

using testsupport::DeleteRegistryTree;
using testsupport::TempFolder;

// Held as a wstring because the keys below are built from it with +, which two plain character
// arrays do not support.
const std::wstring kBase = kLoggingBaseKey;

// ASSERT_NO_THROW leaves only this helper when it fails: the test is marked failed but its caller
// goes on. It also keeps exceptions from leaving ~BaseValueRestorer, which writes through here.
void SetValue(HKEY hive, const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_NO_THROW(testsupport::SetRegistryValue(hive, key, name, type, data, size, KEY_WOW64_32KEY));
}
void SetDword(const std::wstring& key, const wchar_t* name, DWORD value) {
    SetValue(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}
// The byte count includes the terminating zero, so L"2" is stored as 4 bytes.
void SetString(HKEY hive, const std::wstring& key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    SetValue(hive, key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}
// A missing key or value passes silently, so callers may delete without knowing whether the value
// was ever set.
void DeleteValue(HKEY hive, const std::wstring& key, const wchar_t* name) {
    Nv::UniqueHkey handle;
    if (::RegOpenKeyExW(hive, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY, handle.put()) == ERROR_SUCCESS)
        ::RegDeleteValueW(handle.get(), name);
}

// Puts a value of the shared base key back as it was, or removes it.
class BaseValueRestorer {
public:
    // Asks for type and size first, then for the bytes. When the key or the value is missing it
    // leaves saved_ empty, which the destructor takes as an order to remove whatever the test has
    // written.
    BaseValueRestorer(HKEY hive, const wchar_t* name) : hive_(hive), name_(name) {
        Nv::UniqueHkey key;
        if (::RegOpenKeyExW(hive, kBase.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, key.put()) != ERROR_SUCCESS)
            return;
        DWORD size = 0;
        if (::RegQueryValueExW(key.get(), name, nullptr, &type_, nullptr, &size) != ERROR_SUCCESS) return;
        // The string serves as a plain byte buffer, so a value of any registry type goes back byte
        // for byte.
        saved_.emplace(size, '\0');
        ::RegQueryValueExW(key.get(), name, nullptr, &type_, reinterpret_cast<BYTE*>(saved_->data()), &size);
    }
    // Being a destructor, this also runs when a failed ASSERT leaves the test early.
    ~BaseValueRestorer() {
        if (saved_)
            SetValue(hive_, kBase, name_, type_, saved_->data(), static_cast<DWORD>(saved_->size()));
        else
            DeleteValue(hive_, kBase, name_);
    }

private:
    HKEY hive_;
    const wchar_t* name_;
    DWORD type_ = 0;
    // Optional rather than just empty, because a value of zero bytes must be written back while an
    // absent one must be deleted.
    std::optional<std::string> saved_;
};

class LogConfigTest : public ::testing::Test {
protected:
    // Runs after the test body's locals are destroyed, so a RootPath the test replaced is back and
    // the folder removed is the one under the usual root. Deleting the product key takes the
    // component key with it.
    void TearDown() override {
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, productKey, KEY_WOW64_32KEY);
        testsupport::RemoveTree(LogFolder(GetRootFolder(RootKind::Machine), L"", product));
    }
    // The process id keeps test processes running side by side out of each other's keys and
    // folders. The three members build on one another, so their order of declaration matters.
    const std::wstring product = L"KivoLogTest" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring productKey = kBase + L"\\" + product;
    const std::wstring componentKey = productKey + L"\\comp";
};

// The default is 4, the product's value 5 and the component's 3, so each result shows which place
// answered.
TEST_F(LogConfigTest, ThreeKeyLookupFirstHitWins) {
    // Holds only while the shared base key has no LogLevel, since that key is asked before the
    // default is used.
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 4u);
    SetDword(productKey, L"LogLevel", 5);
    SetDword(componentKey, L"LogLevel", 3);
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 3u);
    DeleteValue(HKEY_LOCAL_MACHINE, componentKey, L"LogLevel");
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 5u);
    SetDword(componentKey, L"LogLevel", 0xFFFFFFFF);  // counts as absent here
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 5u);
    SetString(HKEY_LOCAL_MACHINE, componentKey, L"LogLevel", L"2");  // REG_SZ is ignored
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 5u);
    SetDword(productKey, L"LogLevel", 0xFFFFFFFF);
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 4u);
    // Zero is a real setting: it must win over the default 4, unlike 0xFFFFFFFF.
    SetDword(componentKey, L"LogLevel", 0);
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 0u);
    // Only the 32-bit view counts.
    DeleteRegistryTree(HKEY_LOCAL_MACHINE, productKey, KEY_WOW64_32KEY);
    // The 32-bit keys are gone by now, so a result of 6 could only come from the 64-bit view.
    const DWORD six = 6;
    ASSERT_NO_THROW(testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, componentKey, L"LogLevel", REG_DWORD, &six,
                                                  sizeof six, KEY_WOW64_64KEY));
    EXPECT_EQ(ReadConfigDword(L"LogLevel", product, L"comp", 4), 4u);
    // TearDown clears only the 32-bit view, so this key has to be removed here.
    DeleteRegistryTree(HKEY_LOCAL_MACHINE, productKey, KEY_WOW64_64KEY);
}

TEST_F(LogConfigTest, BaseKeyAnswersLastAndDebugOutputOfTwoMirrors) {
    const BaseValueRestorer restore(HKEY_LOCAL_MACHINE, L"DebugOutputLogging");
    SetDword(kBase, L"DebugOutputLogging", 2);
    FileContext context(std::make_unique<FileSystem::Path>(), L"", product, L"comp", Info, 0);
    EXPECT_TRUE(context.GetDebugOutput());
    // The component's 0 is a hit and hides the base key's 2. The same context gives the new answer
    // without being set up again.
    SetDword(componentKey, L"DebugOutputLogging", 0);
    EXPECT_FALSE(context.GetDebugOutput());
    // With 0xFFFFFFFF in both narrower keys the lookup falls through to the base key, whose 2
    // turns the mirror on again.
    SetDword(productKey, L"DebugOutputLogging", 0xFFFFFFFF);
    SetDword(componentKey, L"DebugOutputLogging", 0xFFFFFFFF);
    EXPECT_TRUE(context.GetDebugOutput());
}

TEST_F(LogConfigTest, SettingsReadTogetherEachTakeTheirOwnFirstHit) {
    const BaseValueRestorer restore(HKEY_LOCAL_MACHINE, L"DebugOutputLogging");
    SetDword(componentKey, L"LogMaxSizeKB", 7);
    SetDword(componentKey, L"LogLevel", 0xFFFFFFFF);  // absent here: the product's counts
    SetDword(productKey, L"LogLevel", 2);
    SetDword(productKey, L"LogMaxSizeKB", 9);  // the component's came first
    SetDword(kBase, L"DebugOutputLogging", 1);
    // One setting for each outcome: 7 comes from the component key, 2 from the product key, 1 from
    // the base key, and Unset keeps its default of 3.
    ConfigDword settings[] = {{L"LogMaxSizeKB", 50}, {L"LogLevel", 4}, {L"DebugOutputLogging", 0}, {L"Unset", 3}};
    ReadConfigDwords(settings, std::size(settings), product, L"comp");
    EXPECT_EQ(settings[0].value, 7u);
    EXPECT_EQ(settings[1].value, 2u);
    EXPECT_EQ(settings[2].value, 1u);
    EXPECT_EQ(settings[3].value, 3u);
    // The level given here is Info, so a refreshed level of 2 shows that the registry value
    // replaces the constructor's argument.
    FileContext context(std::make_unique<FileSystem::Path>(), L"", product, L"comp", Info, LogFlag_ProcessLocalLock);
    const FileContext::Refreshed refreshed = context.Refresh();
    EXPECT_EQ(context.GetMaxSizeBytes(), 7u * 1024);
    EXPECT_EQ(refreshed.logLevel, 2);
    EXPECT_TRUE(refreshed.debugOutput);
}

TEST_F(LogConfigTest, SizeLimitFromLogMaxSizeKB) {
    // The limit is kilobytes times 1024, with 50 KB (51200) when nothing is set. 4194304 KB would
    // be 2^32 bytes, one more than 32 bits can hold, so it is capped at 0xFFFFFFFF instead of
    // wrapping to 0. The unset case must stay first, because each value written remains in the
    // registry for the cases after it.
    const std::vector<std::pair<std::optional<DWORD>, uint32_t>> cases = {
        {std::nullopt, 51200u}, {1, 1024u}, {0, 0u}, {4194304, 0xFFFFFFFFu}};
    for (const auto& [kb, bytes] : cases) {
        if (kb) SetDword(componentKey, L"LogMaxSizeKB", *kb);
        FileContext context(std::make_unique<FileSystem::Path>(), L"", product, L"comp", Info,
                            LogFlag_ProcessLocalLock);
        // A folder that cannot be made leaves the limit read anyway.
        context.Initialize();
        EXPECT_EQ(context.GetMaxSizeBytes(), bytes);
    }
}

TEST_F(LogConfigTest, RootPathFromTheHiveOfTheProcessKindTakenLiterally) {
    ASSERT_TRUE(IsAdministrator()) << "Wine runs programs as administrators";
    const testsupport::LogRootGuard guard;  // other tests read the shared root meanwhile
    // Declared after the guard, so both values are restored before the guard is released.
    const BaseValueRestorer restoreMachine(HKEY_LOCAL_MACHINE, L"RootPath");
    const BaseValueRestorer restoreUser(HKEY_CURRENT_USER, L"RootPath");
    TempFolder temp;
    // Percent signs are legal in file names, so the folder can exist under its unexpanded name; an
    // expanded path would not match it.
    const std::wstring literal = temp.Child(L"x%TEMP%y");
    ASSERT_TRUE(::CreateDirectoryW(literal.c_str(), nullptr));
    SetString(HKEY_LOCAL_MACHINE, kBase, L"RootPath", literal, REG_EXPAND_SZ);
    SetString(HKEY_CURRENT_USER, kBase, L"RootPath", temp.Child(L"user"));
    EXPECT_EQ(GetRootFolder(RootKind::Machine), literal);
    EXPECT_EQ(GetRootFolder(RootKind::User), temp.Child(L"user"));
    EXPECT_EQ(LogFileNameFor(L"", product, L"comp", 0), literal + L"\\Norvesk\\Log\\" + product + L"\\comp.log");

    FileContext context(std::make_unique<FileSystem::Path>(), L"", product, L"comp", Info, 0);
    EXPECT_TRUE(context.Initialize());
    EXPECT_FALSE(context.Initialize());  // set up once
    EXPECT_EQ(context.GetBasePath(), literal + L"\\Norvesk\\Log\\" + product + L"\\comp");
    context.Write("literal root\r\n");
    // The context writes the bytes as given; the time and level prefix is added by the logger, not
    // here.
    EXPECT_EQ(testsupport::ReadFileBytes(context.GetFileName(0)), "literal root\r\n");

    DeleteValue(HKEY_LOCAL_MACHINE, kBase, L"RootPath");
    EXPECT_NE(GetRootFolder(RootKind::Machine), literal);
    EXPECT_FALSE(GetRootFolder(RootKind::Machine).empty());
}

TEST_F(LogConfigTest, RootPathThatIsNotAFullPathCountsAsAbsent) {
    const testsupport::LogRootGuard guard;
    const BaseValueRestorer restoreMachine(HKEY_LOCAL_MACHINE, L"RootPath");
    DeleteValue(HKEY_LOCAL_MACHINE, kBase, L"RootPath");
    // Read with the value deleted, so it is the answer every rejected path below must give.
    const std::wstring next = GetRootFolder(RootKind::Machine);  // the shell folder
    ASSERT_FALSE(next.empty());
    TempFolder temp;
    // C:logs depends on the current folder of drive C, and \logs on the current drive, so neither
    // names a fixed place. A drive path and a network share are taken, and the 300-letter name
    // shows that the value is not cut at MAX_PATH.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"logs", next},
        {L"logs\\tree", next},
        {L"%ProgramData%", next},
        {L"C:logs", next},
        {L"\\logs", next},
        {L".\\logs", next},
        {temp.path(), temp.path()},
        {L"\\\\server\\share\\logs", L"\\\\server\\share\\logs"},
        {temp.Child(std::wstring(300, L'a')), temp.Child(std::wstring(300, L'a'))},  // longer than MAX_PATH
    };
    for (const auto& [value, root] : cases) {
        SetString(HKEY_LOCAL_MACHINE, kBase, L"RootPath", value, REG_EXPAND_SZ);
        EXPECT_EQ(GetRootFolder(RootKind::Machine), root) << value;
    }
}

TEST_F(LogConfigTest, ProcessIdentityDescriptorsAndMutex) {
    EXPECT_TRUE(IsAdministrator());
    EXPECT_FALSE(IsLowIntegrity());
    EXPECT_THAT(GetCurrentUserSid(), ::testing::StartsWith(L"S-1-5-"));
    // Being an administrator outweighs Low integrity, so the first argument decides alone when it
    // is true.
    EXPECT_EQ(CurrentRootKind(true, true), RootKind::Machine);
    EXPECT_EQ(CurrentRootKind(false, true), RootKind::LowIntegrity);
    EXPECT_EQ(CurrentRootKind(false, false), RootKind::User);
    for (const auto choice : {SecurityDescriptorChoice::Inheritable, SecurityDescriptorChoice::Restricted}) {
        // The owner has to outlive the raw pointer taken from it below.
        const Nv::UniqueSecurityAttributes owner = MakeSecurityAttributes(choice);
        ASSERT_TRUE(owner);
        const SECURITY_ATTRIBUTES* attributes = owner.get();
        EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
        EXPECT_FALSE(attributes->bInheritHandle);
        ASSERT_NE(attributes->lpSecurityDescriptor, nullptr);
        // Protected, so ProgramData's inheritable entries are not merged in.
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    }
    const std::wstring name = L"Global\\KivoLogTestMutex_" + std::to_wstring(::GetCurrentProcessId());
    const Nv::UniqueMutex first = CreateOrOpenMutex(name.c_str(), true);
    const Nv::UniqueMutex second = CreateOrOpenMutex(name.c_str(), false);
    ASSERT_TRUE(first && second);
    // A mutex belongs to a thread, and its owner can take it again at once. The second wait must
    // therefore run on another thread to show, by timing out, that both handles name one object.
    ASSERT_EQ(::WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
    std::thread([&] { EXPECT_EQ(::WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT); }).join();  // one mutex
    ::ReleaseMutex(first.get());
    EXPECT_TRUE(CreateOrOpenMutex(nullptr, true));
}

// A logger on the real registry whose tick count the test moves.
ULONGLONG g_tick = 5'000'000;
// Only the tick count is replaced. The lambda must capture nothing to convert to a plain function
// pointer, which is why g_tick is a global.
const LoggerPlatform kMovableTick = {[](void) WINAPI -> ULONGLONG { return g_tick; }, &::GetLocalTime, &::GetSystemTime,
                                     &::GetTimeZoneInformation, &::ProcessIdToSessionId};

TEST_F(LogConfigTest, ChangedLevelAppliesOnlyAfterTheRefreshInterval) {
    // Declared outside the logger's block, so the lines are read after the logger is gone.
    testsupport::LogCapture capture(product, L"comp");
    SetDword(productKey, L"LogLevel", 5);
    SetDword(componentKey, L"LogLevel", 3);
    {
        LoggerWin logger(kMovableTick);
        // Setting up reads the registry at once: the component's 3 replaces the Info passed here,
        // and the refresh time is set to the current g_tick.
        logger.InitializeW(capture.namespaceName().c_str(), product.c_str(), L"comp", Info, 0);
        EXPECT_FALSE(logger.IsEnabled(Info));
        EXPECT_TRUE(logger.IsEnabled(Warning));
        DeleteValue(HKEY_LOCAL_MACHINE, componentKey, L"LogLevel");
        // Exactly the interval has passed, and a refresh needs more than that, so the old
        // threshold of 3 still applies; one more millisecond makes it due.
        g_tick += LoggerWin::kRefreshIntervalMs;
        EXPECT_FALSE(logger.IsEnabled(Debug));
        g_tick += 1;
        ::SetLastError(99);
        // IsEnabled only asks the gate, so a write is needed to trigger the refresh. Verbose is
        // still above the new threshold of 5, which keeps this record out of the captured lines.
        logger.WriteUntaggedA(Verbose, "filtered, but its level check refreshes from the registry");
        EXPECT_EQ(::GetLastError(), 99u);
        EXPECT_TRUE(logger.IsEnabled(Debug));
        logger.Uninitialize();
    }
    // Threshold 3 filtered the Info start line with its empty line; 5 let the end line pass.
    EXPECT_THAT(capture.Lines(), ::testing::ElementsAre(::testing::HasSubstr("]  I: ***  LOGGING ENDED  ***")));
}

}  // namespace
}  // namespace NvZelLogging
