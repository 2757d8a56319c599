/*
 * Runs the companion search against real registry values under HKEY_LOCAL_MACHINE and real library
 * files, and compares the path of the module that was loaded with the one expected. A typical case
 * stores its settings, sets the namespace through InitializeDelayLoadedLibrary, then calls
 * LoadCompanionLibrary, which reads that namespace back. The order matters because the namespace
 * is process-wide and stays set from one test to the next. The flag tests swap in a platform table
 * whose functions record their calls in globals. Separate tests cover the registry reader, the
 * path helpers and the initialiser call.
 */
#include "delayload/companion_loader.h"

#include "common/unique_handle.h"
#include "delayload/delay_load.h"
#include "delayload/delay_load_test_fixtures.h"
#include "registry/text_conversion.h"
#include "testsupport/standin_settings.h"
#include "testsupport/test_registry_key.h"
#include "testsupport/unique_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

using delayload_test::LibraryFolder;
using delayload_test::MachineValue;
using delayload_test::NamespaceKey;
using delayload_test::ProductKey;
using testing::ElementsAre;

namespace {

// The search looks a path up under the library's own file name, so this text also serves as the
// default registry value name in Setting.
const wchar_t kCustomization[] = L"nv_customization_32.dll";

// A null initialiser is refused with code 3, so setting a namespace alone still needs a function
// to pass.
void WINAPI DoNothing() {}

// A global, because the initialiser is a plain function pointer with no argument to carry a
// counter.
int countedCalls = 0;
void WINAPI CountCall() { ++countedCalls; }

// ASSERT_EQ needs a function returning void, and its failure leaves only this helper: the calling
// test goes on to its next statement.
void SetNamespace(const wchar_t* namespaceName) {
    DelayLoadError error{};
    ASSERT_EQ(InitializeDelayLoadedLibrary(namespaceName, DoNothing, &error), 0);
}

// One library path configured under HKEY_LOCAL_MACHINE.
struct Setting {
    std::wstring key;
    DWORD type;
    std::wstring path;
    // The tlapi32.dll cases override this, since their value must be named after that library.
    std::wstring valueName = kCustomization;
};

// The settings stored, for as long as the result lives.
std::vector<std::unique_ptr<MachineValue>> Store(const std::vector<Setting>& settings) {
    // Holding pointers keeps each MachineValue at one address while the vector grows.
    std::vector<std::unique_ptr<MachineValue>> values;
    for (const Setting& s : settings)
        values.push_back(std::make_unique<MachineValue>(s.key, s.valueName, s.type, s.path));
    return values;
}

// Loads name through the search for namespaceName; returns the loaded file's
// path ("" when nothing loaded) and unloads it again.
std::wstring LoadedPath(const wchar_t* namespaceName, const std::string& name) {
    SetNamespace(namespaceName);
    // Takes over the one reference LoadCompanionLibrary returns. The path is copied into the
    // result before this object's destructor lets the module go.
    const Nv::UniqueModule module(Nv::LoadCompanionLibrary(name.c_str()));
    if (!module) return {};
    return delayload_test::ModulePath(module.get());
}

TEST(ReadLibraryPathTest, ReadsStringTypesAndRejectsTheRest) {
    struct Case {
        const char* what;
        DWORD type;
        // The literals are built with explicit lengths because a constructor taking only a pointer
        // would stop at the first NUL. In the REG_MULTI_SZ case, 12 + 1 and 13 + 1 units plus the
        // closing NUL make 28.
        std::wstring bytes;  // exactly what is stored, terminators included
        std::wstring expected;
    };
    // The two rejected types carry data that would read well as text, and the REG_DWORD has its
    // proper four bytes, so it is the type check that must turn them away.
    const Case cases[] = {
        {"REG_SZ", REG_SZ, std::wstring(L"C:\\a\\x.dll\0", 11), L"C:\\a\\x.dll"},
        {"REG_SZ without its NUL", REG_SZ, L"C:\\a\\x.dll", L"C:\\a\\x.dll"},
        {"REG_EXPAND_SZ unexpanded", REG_EXPAND_SZ, std::wstring(L"%SystemRoot%\\x.dll\0", 19), L"%SystemRoot%\\x.dll"},
        {"REG_MULTI_SZ first string", REG_MULTI_SZ, std::wstring(L"C:\\first.dll\0C:\\second.dll\0\0", 28),
         L"C:\\first.dll"},
        {"empty REG_SZ", REG_SZ, std::wstring(L"\0", 1), L""},
        {"REG_BINARY", REG_BINARY, std::wstring(L"C:\\a\\x.dll\0", 11), L""},
        {"REG_DWORD", REG_DWORD, std::wstring(L"ab", 2), L""},
    };
    testsupport::TestRegistryKey key(HKEY_LOCAL_MACHINE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same value, so nothing from an earlier type or length may show
        // up in a later read.
        key.SetRaw(L"", L"value", c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size() * sizeof(wchar_t)));
        EXPECT_EQ(Nv::ReadLibraryPath(key.path(), L"value"), c.expected);
    }
    // Longer than the first read's MAX_PATH units: read again at its size.
    const std::wstring longPath = L"C:\\" + std::wstring(300, L'a') + L"\\x.dll";
    // The path has 3 + 300 + 6 = 309 units, 310 with its NUL, or 620 bytes. The first buffer
    // offers 260 units, 520 bytes, so the query reports ERROR_MORE_DATA and the loop resizes to
    // (620 + 1) / 2 = 310 units.
    key.SetRaw(L"", L"long", REG_SZ, longPath.c_str(), static_cast<DWORD>((longPath.size() + 1) * sizeof(wchar_t)));
    EXPECT_EQ(Nv::ReadLibraryPath(key.path(), L"long"), longPath);
    // An odd byte count keeps the whole units only.
    key.SetRaw(L"", L"odd", REG_SZ, L"AB", 3);
    // Three bytes hold "A" and half of "B"; 3 / 2 = 1 unit is kept. No NUL is found, so the length
    // alone ends the text.
    EXPECT_EQ(Nv::ReadLibraryPath(key.path(), L"odd"), L"A");
    // Here the key opens and the value query fails; in the next line opening the key fails.
    // Callers get the same empty string and can't tell the two apart.
    EXPECT_EQ(Nv::ReadLibraryPath(key.path(), L"missing value"), L"");
    EXPECT_EQ(Nv::ReadLibraryPath(key.path() + L"\\missing key", L"value"), L"");
}

TEST(PathHelpersTest, FullPathsAndJoining) {
    for (const wchar_t* full : {L"C:\\dir\\x.dll", L"z:/dir/x.dll", L"\\\\server\\share\\x.dll",
                                L"\\\\?\\C:\\dir\\x.dll", L"//server/share/x.dll"})
        EXPECT_TRUE(Nv::IsFullPath(full)) << WideToUtf8(full);
    // The near misses matter most: "\dir\x.dll" depends on the current drive, "C:x.dll" on the
    // current folder of drive C, "1:\x.dll" has no drive letter, and a third slash rules out the
    // UNC form.
    for (const wchar_t* partial : {L"", L"x.dll", L".\\x.dll", L"..\\dir\\x.dll", L"dir\\x.dll", L"\\dir\\x.dll",
                                   L"C:x.dll", L"C:", L"1:\\x.dll", L"\\\\\\x.dll"})
        EXPECT_FALSE(Nv::IsFullPath(partial)) << WideToUtf8(partial);

    EXPECT_EQ(Nv::JoinPath(L"C:\\dir", L"x.dll"), L"C:\\dir\\x.dll");
    EXPECT_EQ(Nv::JoinPath(L"C:\\", L"x.dll"), L"C:\\x.dll");
    // A backslash added to an empty directory would turn the name into a path from the current
    // drive's root.
    EXPECT_EQ(Nv::JoinPath(L"", L"x.dll"), L"x.dll");
}

TEST(AnsiToWideTest, ConvertsAndRejects) {
    // The comparison also covers the length: converting the terminating NUL as well would leave it
    // inside the string and make the two differ. Plain ASCII keeps the result the same across the
    // usual active code pages.
    EXPECT_EQ(Nv::AnsiToWide("nv_customization_32.dll"), L"nv_customization_32.dll");
    EXPECT_EQ(Nv::AnsiToWide(""), L"");
    EXPECT_EQ(Nv::AnsiToWide(nullptr), L"");
}

TEST(InitializeDelayLoadedLibraryTest, NullInitializerIsInvalidAtOnce) {
    DelayLoadError error{};
    // Old contents are planted so the checks below prove that the call overwrites both fields, on
    // failure as well as on success.
    error.code = 99;
    std::strcpy(error.libraryName, "left over");
    EXPECT_EQ(InitializeDelayLoadedLibrary(L"ns", nullptr, &error), 3);
    EXPECT_EQ(error.code, 3);
    EXPECT_STREQ(error.libraryName, "");
    // The error structure is optional: the code still comes back as the return value.
    EXPECT_EQ(InitializeDelayLoadedLibrary(L"ns", nullptr, nullptr), 3);
}

TEST(InitializeDelayLoadedLibraryTest, RunsTheInitializerAndKeepsTheNamespace) {
    DelayLoadError error{};
    error.code = 99;
    std::strcpy(error.libraryName, "left over");
    EXPECT_EQ(InitializeDelayLoadedLibrary(L"kept_ns", CountCall, &error), 0);
    // The counter starts at 0 and CountCall is passed nowhere else, so 1 means the initialiser ran
    // exactly once, during the call itself.
    EXPECT_EQ(countedCalls, 1);
    EXPECT_EQ(error.code, 0);
    EXPECT_STREQ(error.libraryName, "");
    // The namespace outlives the call, which is what lets a library be loaded for it later, at the
    // first use of an entry.
    EXPECT_EQ(Nv::CurrentDelayLoadNamespace(), L"kept_ns");

    // A null namespace replaces the earlier one with "" and does not leave "kept_ns" in force.
    EXPECT_EQ(InitializeDelayLoadedLibrary(nullptr, DoNothing, nullptr), 0);
    EXPECT_EQ(Nv::CurrentDelayLoadNamespace(), L"");
}

// Where the search takes a library from, one configuration per case.
TEST(LoadCompanionLibraryTest, SearchOrder) {
    // Two folders hold the same file name, so the loaded path shows which setting won.
    LibraryFolder a;
    LibraryFolder b;
    const std::wstring inA = a.Add(kCustomization);
    const std::wstring inB = b.Add(kCustomization);
    const std::wstring tlapiInA = a.Add(kCustomization, L"tlapi32.dll");
    // Nothing is added at this path, so loading it fails and the search has to move on.
    const std::wstring missingInA = a.Child(L"missing\\nv_customization_32.dll");
    ::SetEnvironmentVariableW(L"KIVO_DL_FOLDER_A", a.path().c_str());
    // A made-up namespace matches no product number, leaving just its own key and the system
    // directory to search.
    const std::wstring ownNamespace = testsupport::UniqueName(L"kivo_dl_");

    struct Case {
        const char* what;
        std::wstring namespaceName;
        std::vector<Setting> settings;
        std::string library;
        std::wstring expected;  // "" for nothing loaded
    };
    const std::string customization = "nv_customization_32.dll";
    // An expected "" also relies on the system directory not holding the library, as the search
    // ends there. Namespaces are compared by case, so "Default" finds no number. For "default"
    // with TLAPI32.dll, key 100 has no value for it; the name is then lowered to tlapi32.dll,
    // which gives key 1400. The REG_EXPAND_SZ path starts with "%", so it is not a full path and
    // is passed over.
    const Case cases[] = {
        {"empty namespace, no configuration", L"", {}, customization, L""},
        {"mq_default under product key 1400 only",
         L"mq_default",
         {{ProductKey(1400), REG_SZ, inA}},
         customization,
         inA},
        {"missing file under the namespace key, good product key",
         L"mq_default",
         {{NamespaceKey(L"mq_default"), REG_SZ, missingInA}, {ProductKey(1400), REG_SZ, inB}},
         customization,
         inB},
        {"namespace key before product key",
         L"mq_default",
         {{NamespaceKey(L"mq_default"), REG_SZ, inA}, {ProductKey(1400), REG_SZ, inB}},
         customization,
         inA},
        {"default uses product key 100", L"default", {{ProductKey(100), REG_SZ, inA}}, customization, inA},
        {"Default matches no product key", L"Default", {{ProductKey(100), REG_SZ, inA}}, customization, L""},
        {"vkx_default uses product key 1500", L"vkx_default", {{ProductKey(1500), REG_SZ, inA}}, customization, inA},
        {"REG_EXPAND_SZ is used literally, then the product key",
         L"mq_default",
         {{NamespaceKey(L"mq_default"), REG_EXPAND_SZ, L"%KIVO_DL_FOLDER_A%\\nv_customization_32.dll"},
          {ProductKey(1400), REG_SZ, inB}},
         customization,
         inB},
        {"REG_MULTI_SZ: first string",
         ownNamespace,
         {{NamespaceKey(ownNamespace), REG_MULTI_SZ, inA + L'\0' + inB}},
         customization,
         inA},
        {"default: product key of the library",
         L"default",
         {{ProductKey(1400), REG_SZ, tlapiInA, L"tlapi32.dll"}},
         "TLAPI32.dll",
         tlapiInA},
        {"only default consults the product key of the library",
         L"vkx_default",
         {{ProductKey(1400), REG_SZ, tlapiInA, L"tlapi32.dll"}},
         "tlapi32.dll",
         L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must stay a named variable: as a temporary, the settings would be gone before the search
        // reads them. Its scope ends with the case, so the next one starts without them.
        const auto values = Store(c.settings);
        const std::wstring loaded = LoadedPath(c.namespaceName.c_str(), c.library);
        EXPECT_TRUE(delayload_test::SameText(loaded, c.expected))
            << "loaded '" << WideToUtf8(loaded) << "', expected '" << WideToUtf8(c.expected) << "'";
    }
    ::SetEnvironmentVariableW(L"KIVO_DL_FOLDER_A", nullptr);
}

TEST(LoadCompanionLibraryTest, SystemDirectoryComesLast) {
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    // An empty namespace has no key of its own and no product number, so the search goes straight
    // to the system directory.
    EXPECT_TRUE(delayload_test::SameText(LoadedPath(L"", "version.dll"), std::wstring(system) + L"\\version.dll"));
}

// A configured path that is not a full path never loads, even where the
// current folder or the application folder would find the file.
TEST(LoadCompanionLibraryTest, PathsThatAreNotFullAreNotLoaded) {
    LibraryFolder folder;
    const std::wstring inFolder = folder.Add(kCustomization);
    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    // The current folder belongs to the whole process. It is put back at the end of the test,
    // before the LibraryFolder destructor runs.
    ASSERT_TRUE(::SetCurrentDirectoryW(folder.path().c_str()));
    const std::wstring ownNamespace = testsupport::UniqueName(L"kivo_dl_");

    const std::wstring rootRelative = inFolder.substr(2);  // "\users\...": the current drive's root
    // The first two forms depend on the current folder and the third on the current drive, both of
    // which now lead to the file. The last is a bare name of another library.
    for (const std::wstring& relative : {std::wstring(L".\\nv_customization_32.dll"), std::wstring(kCustomization),
                                         rootRelative, std::wstring(L"nv_zel_client_auth_32.dll")}) {
        SCOPED_TRACE(WideToUtf8(relative));
        // Wine's loader itself would take these paths.
        if (relative != L"nv_zel_client_auth_32.dll" && relative != kCustomization) {
            // Shows that the file can be loaded through this path, so the empty result below comes
            // from the search refusing it. The module is released at the end of the block, before
            // the search runs.
            const Nv::UniqueModule loaded(::LoadLibraryExW(relative.c_str(), nullptr, 0));
            HMODULE direct = loaded.get();
            EXPECT_NE(direct, nullptr);
        }
        // Lives for one pass of the loop, so each path is tried as the sole setting of its
        // namespace.
        MachineValue value(NamespaceKey(ownNamespace), kCustomization, REG_SZ, relative);
        EXPECT_EQ(LoadedPath(ownNamespace.c_str(), "nv_customization_32.dll"), L"");
    }
    ::SetCurrentDirectoryW(previous);
}

// The loads the search asks the platform for, recorded and then made for real.
struct LoadCall {
    std::wstring path;
    DWORD flags;
};
// The platform table holds plain function pointers without a context argument, so the record and
// the answer have to be globals.
std::vector<LoadCall> recordedLoads;
bool searchFlagsAnswer = true;

HMODULE WINAPI RecordedLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
    // Recorded before the load is tried, so that failed attempts show up in the list too.
    recordedLoads.push_back({path, flags});
    return ::LoadLibraryExW(path, file, flags);
}
bool SearchFlagsAnswer() { return searchFlagsAnswer; }

// Windows 7 and Vista without KB2533623 refuse the LOAD_LIBRARY_SEARCH_*
// flags: there every file, the system directory's included, is loaded by its
// full path with LOAD_WITH_ALTERED_SEARCH_PATH, in the same order.
TEST(LoadCompanionLibraryTest, FlagsAndFullPathsWithAndWithoutTheSearchFlags) {
    EXPECT_TRUE(Nv::WindowsCompanionLoaderPlatform().searchFlagsAvailable());  // both Wines export AddDllDirectory

    LibraryFolder a;
    const std::wstring inA = a.Add(kCustomization);
    const std::wstring missingInA = a.Child(L"missing\nv_customization_32.dll");
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring systemVersion = std::wstring(system) + L"\\version.dll";
    const std::wstring systemCustomization = std::wstring(system) + L"\\nv_customization_32.dll";
    const std::wstring ownNamespace = testsupport::UniqueName(L"kivo_dl_");

    struct Case {
        const char* what;
        bool searchFlags;
        std::vector<Setting> settings;  // namespace mq_default
        std::string library;
        std::vector<LoadCall> expectedCalls;
        std::wstring expectedLoaded;
    };
    // Spelled out again here, not taken from the loader, so a change to its flags makes the test
    // fail.
    constexpr DWORD kSearch = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    constexpr DWORD kAltered = LOAD_WITH_ALTERED_SEARCH_PATH;
    const std::wstring namespaceKey = NamespaceKey(L"mq_default");
    // Expected calls list only the paths that reach LoadLibraryExW. With no settings, the
    // namespace key and key 1400 give empty paths, which are dropped before the platform is asked,
    // so version.dll has one call. The path that is not full leaves no call either; the single one
    // expected is the system directory attempt, which fails and gives "".
    const Case cases[] = {
        {"search flags: configured path",
         true,
         {{namespaceKey, REG_SZ, inA}},
         "nv_customization_32.dll",
         {{inA, kSearch}},
         inA},
        {"no search flags: configured path",
         false,
         {{namespaceKey, REG_SZ, inA}},
         "nv_customization_32.dll",
         {{inA, kAltered}},
         inA},
        {"no search flags: missing file, then the product key",
         false,
         {{namespaceKey, REG_SZ, missingInA}, {ProductKey(1400), REG_SZ, inA}},
         "nv_customization_32.dll",
         {{missingInA, kAltered}, {inA, kAltered}},
         inA},
        {"no search flags: system directory by its full path",
         false,
         {},
         "version.dll",
         {{systemVersion, kAltered}},
         systemVersion},
        {"no search flags: a path that is not full is never asked for",
         false,
         {{namespaceKey, REG_SZ, L"nv_customization_32.dll"}},
         "nv_customization_32.dll",
         {{systemCustomization, kAltered}},
         L""},
        {"search flags: system directory by its full path",
         true,
         {},
         "version.dll",
         {{systemVersion, kSearch}},
         systemVersion},
    };
    const Nv::CompanionLoaderPlatform recording{SearchFlagsAnswer, RecordedLoadLibraryExW};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto values = Store(c.settings);
        SetNamespace(L"mq_default");
        // The loader asks for this answer once, when a search begins, so it has to be set before
        // LoadCompanionLibrary is called.
        searchFlagsAnswer = c.searchFlags;
        recordedLoads.clear();
        const Nv::UniqueModule module(Nv::LoadCompanionLibrary(c.library.c_str(), recording));
        const std::wstring loaded = module ? delayload_test::ModulePath(module.get()) : L"";
        EXPECT_TRUE(delayload_test::SameText(loaded, c.expectedLoaded))
            << "loaded '" << WideToUtf8(loaded) << "', expected '" << WideToUtf8(c.expectedLoaded) << "'";
        // Fatal on purpose: the loop below indexes expectedCalls by the number of recorded loads
        // and would run past its end if more had been made.
        ASSERT_EQ(recordedLoads.size(), c.expectedCalls.size());
        for (size_t i = 0; i < recordedLoads.size(); ++i) {
            EXPECT_TRUE(delayload_test::SameText(recordedLoads[i].path, c.expectedCalls[i].path))
                << WideToUtf8(recordedLoads[i].path);
            EXPECT_EQ(recordedLoads[i].flags, c.expectedCalls[i].flags) << WideToUtf8(recordedLoads[i].path);
        }
    }
}

TEST(LoadCompanionLibraryTest, HandsTheNamespaceToZelDelayLoadDependencies) {
    LibraryFolder folder;
    const std::wstring library = folder.Add(kCustomization);
    const std::wstring journal = folder.Child(L"journal.txt");
    testsupport::StandinSettings standins;
    // Tells the library where to write its journal, so it must be set before the load that calls
    // the entry.
    standins.SetString(L"nv_customization_32", L"Journal", journal);
    const std::wstring ownNamespace = testsupport::UniqueName(L"kivo_dl_");
    MachineValue value(NamespaceKey(ownNamespace), kCustomization, REG_SZ, library);

    EXPECT_TRUE(delayload_test::SameText(LoadedPath(ownNamespace.c_str(), "nv_customization_32.dll"), library));
    // ElementsAre accepts exactly one line, so a second call of the entry would fail the test. The
    // size is sizeof(DelayLoadDependencies), which includes two pointers; 16 holds for a build
    // with four-byte pointers. An empty namespace would be handed over as null, which is why a
    // named one is used.
    EXPECT_THAT(delayload_test::JournalLines(journal),
                ElementsAre("ZelDelayLoadDependencies library=nv_customization_32 size=16 flags=0 namespace=" +
                            WideToUtf8(ownNamespace) + " directory=(null)"));
}

}  // namespace
