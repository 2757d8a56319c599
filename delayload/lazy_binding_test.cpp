// The lazy binding seen from a fresh process per case (delayload_probe.exe),
// with the stand-in libraries in folders of the test's own.

#include "delayload/delay_load_test_fixtures.h"
#include "registry/text_conversion.h"
#include "testsupport/child_process.h"
#include "testsupport/standin_settings.h"
#include "testsupport/test_registry_key.h"
#include "testsupport/unique_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using delayload_test::JournalLines;
using delayload_test::LibraryFolder;
using delayload_test::MachineValue;
using delayload_test::NamespaceKey;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Each name serves as the registry value name, the name of the copied file and the name expected
// in a failure record, so all three stay in step.
const wchar_t kClientAuth[] = L"nv_zel_client_auth_32.dll";
const wchar_t kProxyResolver[] = L"zel_proxy_resolver_32.dll";
const wchar_t kCustomization[] = L"nv_customization_32.dll";

// Every case runs the probe in a new process, as bindings cannot be undone within one. What the
// libraries did is read back from the journal, what the forwarders answered from the probe's
// result file.
class LazyBindingTest : public testing::Test {
protected:
    LazyBindingTest() {
        for (const wchar_t* library : {L"nv_zel_client_auth_32", L"zel_proxy_resolver_32", L"nv_customization_32"})
            standins_.SetString(library, L"Journal", journal());
    }

    std::wstring journal() const { return work_.Child(L"journal.txt"); }

    // Configures file (a copy of builtName in folder) under the namespace key.
    void Configure(const std::wstring& namespaceName, const LibraryFolder& folder, const std::wstring& file,
                   const std::wstring& builtName = {}) {
        // The copy takes the name the plugin looks for even when it is built from a variant DLL.
        const std::wstring path = folder.Add(builtName.empty() ? file : builtName, file);
        // Held in values_ so that the object lives until the fixture is destroyed instead of
        // ending with this call.
        values_.push_back(std::make_unique<MachineValue>(NamespaceKey(namespaceName), file, REG_SZ, path));
    }

    // Runs the probe with steps and returns its result lines.
    std::vector<std::string> Probe(const std::vector<std::wstring>& steps) {
        // A new file per run (result1.txt, result2.txt), because the probe appends to the file it
        // is given.
        const std::wstring result = work_.Child(L"result" + std::to_wstring(++runs_) + L".txt");
        std::wstring command = L"\"" + testsupport::BinPath(L"delayload_probe.exe") + L"\" \"" + result + L"\"";
        // Quoting keeps a step with spaces as one argument. A step must not contain a quote or end
        // in a backslash, which would escape the closing quote.
        for (const std::wstring& step : steps) command += L" \"" + step + L"\"";
        testsupport::ChildProcess probe(command);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. The lines
        // written before a failure are still returned for comparison.
        EXPECT_EQ(probe.Wait(30000), 0u);
        return JournalLines(result);
    }

    testsupport::StandinSettings standins_;
    testsupport::TempFolder work_;
    std::vector<std::unique_ptr<MachineValue>> values_;
    int runs_ = 0;
};

std::string Utf8(const std::wstring& text) { return WideToUtf8(text); }

TEST_F(LazyBindingTest, InitialisesTheThreeLibrariesInOrderWithTheNamespace) {
    const std::wstring ns = testsupport::UniqueName(L"kivo_dl_");
    LibraryFolder folder;
    for (const wchar_t* file : {kClientAuth, kProxyResolver, kCustomization}) Configure(ns, folder, file);

    EXPECT_THAT(Probe({L"init:" + ns + L":client_auth", L"init:" + ns + L":proxy_resolver",
                       L"init:" + ns + L":customization"}),
                ElementsAre("init client_auth code=0 name=", "init proxy_resolver code=0 name=",
                            "init customization code=0 name="));
    // The size is two 4-byte integers plus two 4-byte pointers in a 32-bit process: 16.
    const std::string dependencies = " size=16 flags=0 namespace=" + Utf8(ns) + " directory=(null)";
    // The exact list also shows that each library gets its dependencies call before its
    // initialisation entry, and that neither is repeated.
    EXPECT_THAT(JournalLines(journal()),
                ElementsAre("ZelDelayLoadDependencies library=nv_zel_client_auth_32" + dependencies,
                            "ZelClientAuth_DelayLoadInitialize",
                            "ZelDelayLoadDependencies library=zel_proxy_resolver_32" + dependencies,
                            "ZelProxyResolver_DelayLoadInitialize",
                            "ZelDelayLoadDependencies library=nv_customization_32" + dependencies,
                            "NvCustomization_Initialize"));
}

TEST_F(LazyBindingTest, MissingLibraryGivesCode1WithItsName) {
    // The first step passes an empty namespace and the second a null one; both are searched as
    // empty. Nothing is configured, so the case relies on the machine not having these libraries
    // in a searched place.
    EXPECT_THAT(Probe({L"init::client_auth", L"init:-:proxy_resolver"}),
                ElementsAre("init client_auth code=1 name=nv_zel_client_auth_32.dll",
                            "init proxy_resolver code=1 name=zel_proxy_resolver_32.dll"));
}

TEST_F(LazyBindingTest, MissingInitialisationEntryGivesCode2AndTheLibraryStaysLoaded) {
    const std::wstring ns = testsupport::UniqueName(L"kivo_dl_");
    LibraryFolder folder;
    // The variant is copied under the regular file name, so the search succeeds and only the
    // lookup of the entry fails.
    Configure(ns, folder, kCustomization, L"nv_customization_32_without_init.dll");

    EXPECT_THAT(Probe({L"init:" + ns + L":customization", L"module:nv_customization_32.dll"}),
                ElementsAre("init customization code=2 name=nv_customization_32.dll",
                            "module nv_customization_32.dll=" + Utf8(folder.Child(kCustomization))));
}

// A library first called outside InitializeDelayLoadedLibrary is searched with
// the namespace of the last initialisation.
TEST_F(LazyBindingTest, LaterEntryBindsWithTheNamespaceOfTheLastInitialisation) {
    const std::wstring first = testsupport::UniqueName(L"kivo_dl_");
    const std::wstring last = testsupport::UniqueName(L"kivo_dl_");
    LibraryFolder firstFolder;
    LibraryFolder lastFolder;
    // Client authentication exists only under the first namespace and the proxy resolver only
    // under the last, so an initialisation that searched the wrong one would give code 1.
    Configure(first, firstFolder, kClientAuth);
    // Customization is configured under both namespaces, each with its own folder. Binding
    // succeeds either way, and the path from the module step tells which namespace was used.
    Configure(first, firstFolder, kCustomization);
    Configure(last, lastFolder, kProxyResolver);
    Configure(last, lastFolder, kCustomization);
    // The value name joins namespace, scope and key with slashes. The probe starts from false, so
    // value=true can only come from the library.
    standins_.SetDword(L"nv_customization_32\\Values", last + L"/pex_service/Pex.UnifiedKinwarden.Enabled", 1);

    EXPECT_THAT(Probe({L"init:" + first + L":client_auth", L"init:" + last + L":proxy_resolver", L"customize:" + last,
                       L"module:nv_customization_32.dll"}),
                ElementsAre("init client_auth code=0 name=", "init proxy_resolver code=0 name=",
                            "customize open=0 handle=set getbool=0 value=true",
                            "module nv_customization_32.dll=" + Utf8(lastFolder.Child(kCustomization))));
    // Contains, because the journal also holds the lines of the other libraries and of the
    // customize calls.
    EXPECT_THAT(JournalLines(journal()),
                testing::Contains("ZelDelayLoadDependencies library=nv_customization_32 size=16 flags=0 namespace=" +
                                  Utf8(last) + " directory=(null)"));
}

// Both first calls go to the library, and the process ends up holding exactly
// one reference: a duplicate load was released.
TEST_F(LazyBindingTest, TwoThreadsRacingTheFirstCallBindOnce) {
    const std::wstring ns = testsupport::UniqueName(L"kivo_dl_");
    LibraryFolder folder;
    Configure(ns, folder, kClientAuth);
    Configure(ns, folder, kCustomization);

    // The race step sets no namespace, so the client_auth initialisation does it first, leaving
    // customization unbound until both threads call it.
    EXPECT_THAT(Probe({L"init:" + ns + L":client_auth", L"race:" + ns, L"references:nv_customization_32.dll"}),
                ElementsAre("init client_auth code=0 name=", "race open=0,0", "references nv_customization_32.dll=1"));
    const std::vector<std::string> lines = JournalLines(journal());
    // Two lines show that the thread whose duplicate load was dropped still reached the library.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "NvCustomization_Open namespace=" + Utf8(ns) + " scope=pex_service -> 0"),
              2);
}

TEST_F(LazyBindingTest, EntriesThatCannotBindAnswerUnavailableAndTouchNothing) {
    // No init step runs, so the search uses the empty namespace the settings start with.
    EXPECT_THAT(Probe({L"unbound"}),
                ElementsAre("unbound serviceinfo=-1 errortext=set open=-1 handle=untouched getbool=-1 "
                            "value=untouched session=null getproxy=-1 proxy=untouched"));
}

}  // namespace
