// PluginInitialize through the real DLL in tessaline-host.exe: the companion
// libraries are the stand-ins, loaded from a folder of the test's own through
// the HKLM search, and the records are read back from the plugin's log file.

#include "delayload/delay_load_test_fixtures.h"
#include "plugin/hoster_plugin_api.h"
#include "testsupport/child_process.h"
#include "testsupport/log_capture.h"
#include "testsupport/test_registry_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <regex>
#include <thread>
#include <string>
#include <vector>

namespace {

using delayload_test::JournalLines;
using delayload_test::LibraryFolder;
using delayload_test::MachineValue;
using delayload_test::NamespaceKey;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr wchar_t kEnabledKey[] = L"Pex.UnifiedKinwarden.Enabled";

class PluginLifecycle : public testing::Test {
protected:
    PluginLifecycle() {
        ::SetEnvironmentVariableW(L"KIVO_STANDINS_KEY", standinConfig_.path().c_str());
        journal_ = libraries_.Child(L"journal.txt");
        for (const wchar_t* library : {L"nv_zel_client_auth_32", L"zel_proxy_resolver_32", L"nv_customization_32"})
            standinConfig_.SetString(library, L"Journal", journal_);
    }
    ~PluginLifecycle() override { ::SetEnvironmentVariableW(L"KIVO_STANDINS_KEY", nullptr); }

    // Places a stand-in and names its full path under the namespace's key.
    void Install(const std::wstring& fileName, const std::wstring& builtName = {}) {
        const std::wstring path = libraries_.Add(builtName.empty() ? fileName : builtName, fileName);
        locations_.push_back(std::make_unique<MachineValue>(NamespaceKey(log_.namespaceName()), fileName, REG_SZ, path));
    }
    void InstallAll() {
        for (const wchar_t* file : {L"nv_zel_client_auth_32.dll", L"zel_proxy_resolver_32.dll", L"nv_customization_32.dll"})
            Install(file);
    }
    void SetEnabled(DWORD value) {
        standinConfig_.SetDword(L"nv_customization_32\\Values",
                                log_.namespaceName() + L"/pex_service/" + kEnabledKey, value);
    }

    // Runs the host until PluginInitialize has answered; returns its exit code.
    DWORD RunHost(const std::wstring& namespaceName) {
        testsupport::ChildProcess host(L"\"" + testsupport::BinPath(L"tessaline-host.exe") + L"\" --namespace \"" +
                                       namespaceName + L"\" --run-seconds 0");
        return host.Wait(60000);
    }
    DWORD RunHost() { return RunHost(log_.namespaceName()); }

    // The plugin's records, without the date, time and process/thread part.
    std::vector<std::string> Records() const {
        std::vector<std::string> records;
        for (const std::string& line : log_.Lines()) {
            const size_t bracket = line.find("] ");
            records.push_back(bracket == std::string::npos ? line : line.substr(bracket + 2));
        }
        return records;
    }
    std::vector<std::string> Journal() const { return JournalLines(journal_); }

    testsupport::LogCapture log_;
    testsupport::TestRegistryKey standinConfig_;
    LibraryFolder libraries_;
    std::wstring journal_;
    std::vector<std::unique_ptr<MachineValue>> locations_;
};

TEST_F(PluginLifecycle, BannerIsTheFirstRecordAndAMissingFirstLibraryStopsEverything) {
    Install(L"zel_proxy_resolver_32.dll");
    Install(L"nv_customization_32.dll");
    EXPECT_EQ(RunHost(), 1u);

    const auto records = Records();
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[0], "");
    EXPECT_THAT(records[1], HasSubstr("***  LOGGING STARTED  ***"));
    EXPECT_TRUE(std::regex_match(records[2], std::regex(" I: Binary version: 1\\.0\\.44, compilation time: "
                                                        "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << records[2];
    EXPECT_EQ(records[3],
              "*E: TessalineKivoPlugin::DelayLoadLibraries: Failed to delay load 'nv_zel_client_auth_32.dll': 1");
    int errors = 0;
    for (const auto& r : records) errors += r.rfind("*E: ", 0) == 0;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(Journal().empty());  // neither the later libraries nor the customization check ran
}

TEST_F(PluginLifecycle, CustomizationSwitchedOffOrAbsentMeansNotInUse) {
    InstallAll();
    for (int setting : {-1, 0}) {  // -1: the key is absent
        SCOPED_TRACE(setting);
        if (setting >= 0) SetEnabled(static_cast<DWORD>(setting));
        EXPECT_EQ(RunHost(), 2u);
        EXPECT_THAT(Records(), Contains(" I: TessalineKivoPlugin::PluginInitialize: Kivo not in use. Exiting."));
    }
    const std::vector<std::string> journal = Journal();
    const std::vector<std::string> firstRun(journal.begin(), journal.begin() + 9);
    EXPECT_THAT(firstRun, testing::ElementsAre(
                              HasSubstr("ZelDelayLoadDependencies library=nv_zel_client_auth_32"),
                              "ZelClientAuth_DelayLoadInitialize",
                              HasSubstr("ZelDelayLoadDependencies library=zel_proxy_resolver_32"),
                              "ZelProxyResolver_DelayLoadInitialize",
                              HasSubstr("ZelDelayLoadDependencies library=nv_customization_32"),
                              "NvCustomization_Initialize",
                              "NvCustomization_Open namespace=" + std::string(log_.namespaceName().begin(), log_.namespaceName().end()) +
                                  " scope=pex_service -> 0",
                              "NvCustomization_GetBool handle=set key=Pex.UnifiedKinwarden.Enabled -> 1",
                              "NvCustomization_Close -> 0"));
}

TEST_F(PluginLifecycle, GetBoolIsAskedEvenWhenOpenFailsAndCloseOnlyForAHandle) {
    InstallAll();
    SetEnabled(1);
    standinConfig_.SetDword(L"nv_customization_32", L"Open", 7);
    EXPECT_EQ(RunHost(), 2u);
    const auto journal = Journal();
    EXPECT_THAT(journal, Contains(HasSubstr("NvCustomization_Open namespace=")));
    EXPECT_THAT(journal, Contains(HasSubstr("NvCustomization_GetBool handle=(null) key=Pex.UnifiedKinwarden.Enabled")));
    EXPECT_THAT(journal, Not(Contains(HasSubstr("NvCustomization_Close"))));
}

TEST_F(PluginLifecycle, SwitchedOnItRunsUntilStoppedAlsoWhenStoppedBeforeMain) {
    InstallAll();
    SetEnabled(1);
    standinConfig_.SetDword(L"nv_zel_client_auth_32", L"Codes", 1);  // no service: nothing to upload
    for (const wchar_t* runSeconds : {L"1", L"0"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(runSeconds)));
        testsupport::ChildProcess host(L"\"" + testsupport::BinPath(L"tessaline-host.exe") + L"\" --namespace " +
                                       log_.namespaceName() + L" --run-seconds " + runSeconds);
        EXPECT_EQ(host.Wait(60000), 0u);
    }
    std::vector<std::string> lifecycle;
    for (const auto& r : Records())
        if (r.find("TessalineKivoPlugin::") != std::string::npos) lifecycle.push_back(r);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{" I: TessalineKivoPlugin::PluginMain: Running",
                                                   " I: TessalineKivoPlugin::PluginMain: Stopping",
                                                   " I: TessalineKivoPlugin::PluginMain: Running",
                                                   " I: TessalineKivoPlugin::PluginMain: Stopping"}));
}

TEST_F(PluginLifecycle, StopBeforeMainDiscardsTheFirstAttempt) {
    InstallAll();
    SetEnabled(1);
    testsupport::ChildProcess host(L"\"" + testsupport::BinPath(L"tessaline-host.exe") + L"\" --namespace " +
                                   log_.namespaceName() + L" --stop-before-main");
    EXPECT_EQ(host.Wait(60000), 0u);
    std::vector<std::string> lifecycle;
    for (const auto& r : Records())
        if (r.find("TessalineKivoPlugin::") != std::string::npos || r.find("Kivo::GetKivoServiceInfo") != std::string::npos)
            lifecycle.push_back(r);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{" I: TessalineKivoPlugin::PluginMain: Running",
                                                   " I: TessalineKivoPlugin::PluginMain: Stopping"}));
    EXPECT_THAT(Journal(), Not(Contains(HasSubstr("ZelClientAuth_GetApiServiceInfo"))));
}

// The host-services record of an in-process host: the namespace and no events.
struct InProcessHost {
    static const wchar_t* __stdcall GetNamespaceName(void* userData) {
        return static_cast<InProcessHost*>(userData)->name.c_str();
    }
    static void __stdcall ReleaseString(const wchar_t*) {}

    explicit InProcessHost(std::wstring namespaceName) : name(std::move(namespaceName)) {
        api.userData = this;
        api.getNamespaceName = &GetNamespaceName;
        api.releaseString = &ReleaseString;
    }
    std::wstring name;
    NvHosterPluginApi api = {};
};

TEST_F(PluginLifecycle, ASecondInitialiseReplacesTheAgentWithoutLeavingItsAttemptBehind) {
    InstallAll();
    SetEnabled(1);
    standinConfig_.SetDword(L"nv_zel_client_auth_32", L"Codes", 1);  // each attempt ends after the query
    HMODULE dll = ::LoadLibraryW(testsupport::BinPath(L"tessaline_kivo_plugin.dll").c_str());
    ASSERT_NE(dll, nullptr);
    auto create = reinterpret_cast<HosterPluginCreateContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "_HosterPluginCreateContext@8")));
    ASSERT_NE(create, nullptr);
    InProcessHost host(log_.namespaceName());
    NvHosterPluginFunctions table = {};
    create(&table, sizeof table);

    // Each agent queues its first attempt at once; the first agent's must go
    // with it, or it would run on a destroyed agent.
    ASSERT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Success);
    // The second agent serves another namespace, so the journal tells whose attempt ran.
    host.name = log_.namespaceName() + L"b";
    standinConfig_.SetDword(L"nv_customization_32\\Values", host.name + L"/pex_service/" + kEnabledKey, 1);
    ASSERT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Success);
    auto count = [this](const char* entry) {
        int calls = 0;
        for (const auto& line : Journal()) calls += line.rfind(entry, 0) == 0;
        return calls;
    };
    std::thread main([&] { table.pluginMain(table.context, nullptr); });
    // The attempt ends with the library's text for its code; then a moment
    // more for anything else that might have been queued.
    for (int i = 0; i < 200 && count("ZelClientAuth_ErrorAsString") == 0; ++i) ::Sleep(50);
    ::Sleep(300);
    table.pluginStop(table.context);
    main.join();
    table.pluginDestroy(table.context);
    ::FreeLibrary(dll);

    EXPECT_EQ(count("ZelClientAuth_GetApiServiceInfo"), 1);
    const std::string second(host.name.begin(), host.name.end());
    EXPECT_THAT(Journal(), Contains("ZelClientAuth_GetApiServiceInfo namespace=" + second +
                                    " account=S-1-5-18 sdk=tavisdk service=kivo_epp -> 1"));
}

TEST_F(PluginLifecycle, ANamespaceThatIsNotAPlainNameIsRefusedBeforeAnyLibrary) {
    InstallAll();
    for (const wchar_t* name : {L"..\\..\\Windows", L"a/b", L"c:x", L"..", L"trailing.", L"NUL"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        EXPECT_EQ(RunHost(name), 1u);
    }
    EXPECT_TRUE(Journal().empty());
}

}  // namespace
