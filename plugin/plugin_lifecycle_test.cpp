// PluginInitialize through the real DLL in tessaline-host.exe: the companion
// libraries are the stand-ins, loaded from a folder of the test's own through
// the HKLM search, and the records are read back from the plugin's log file.
//
// The HostOrder cases drive the DLL in this process in orders a well-behaved
// host never uses; their faults show in the run with Wine's heap checking.

#include "common/product.h"
#include "common/unique_handle.h"
#include "delayload/companion_libraries.h"
#include "delayload/delay_load_test_fixtures.h"
#include "plugin/hoster_plugin_api.h"
#include "plugin/tessaline_kivo_plugin.h"
#include "registration/kivo.h"
#include "testsupport/child_process.h"
#include "testsupport/http_test_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/standin_settings.h"
#include "testsupport/test_registry_key.h"
#include "testsupport/wait_until.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Nv::CompanionInitializer;
using Nv::kCompanionInitializers;
using delayload_test::JournalLines;
using delayload_test::LibraryFolder;
using delayload_test::MachineValue;
using delayload_test::NamespaceKey;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

using Nv::kCustomizationKey;

class PluginLifecycle : public testing::Test {
protected:
    PluginLifecycle() {
        journal_ = libraries_.Child(L"journal.txt");
        for (const CompanionInitializer& companion : kCompanionInitializers)
            standinConfig_.SetString(companion.library->stem, L"Journal", journal_);
    }

    // Places a stand-in and names its full path under the namespace's key.
    void Install(const std::wstring& fileName, const std::wstring& builtName = {}) {
        const std::wstring path = libraries_.Add(builtName.empty() ? fileName : builtName, fileName);
        locations_.push_back(
            std::make_unique<MachineValue>(NamespaceKey(log_.namespaceName()), fileName, REG_SZ, path));
    }
    void InstallAll() {
        for (const CompanionInitializer& companion : kCompanionInitializers) Install(companion.library->wideFileName);
    }
    void SetEnabled(DWORD value) {
        standinConfig_.SetDword(std::wstring(Nv::kCustomizationLibrary.stem) + L"\\Values",
                                log_.namespaceName() + L"/" + Nv::kCustomizationScope + L"/" + kCustomizationKey,
                                value);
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
            const testsupport::LogRecord record = testsupport::ParseLogLine(line);
            records.push_back(record.letters.empty() ? line : record.letters + ": " + record.text);
        }
        return records;
    }
    std::vector<std::string> Journal() const { return JournalLines(journal_); }
    int JournalCount(const char* entry) const {
        int calls = 0;
        for (const auto& line : Journal()) calls += line.rfind(entry, 0) == 0;
        return calls;
    }
    // Waits until a record from index `first` on equals `record`; false when
    // none does within a bound against a hang.
    testing::AssertionResult WaitForRecord(size_t first, const std::string& record) const {
        return testsupport::WaitUntil(
            [&] {
                const auto records = Records();
                return records.size() > first && std::find(records.begin() + static_cast<ptrdiff_t>(first),
                                                           records.end(), record) != records.end();
            },
            testsupport::kHangBound, "the record '" + record + "'");
    }
    int RecordCount(const std::string& record) const {
        int count = 0;
        for (const auto& r : Records()) count += r == record;
        return count;
    }

    testsupport::LogCapture log_;
    testsupport::StandinSettings standinConfig_;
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
    EXPECT_TRUE(
        std::regex_match(records[2], std::regex(" I: Binary version: 1\\.0\\.44, compilation time: "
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
    EXPECT_THAT(
        firstRun,
        testing::ElementsAre(
            HasSubstr("ZelDelayLoadDependencies library=nv_zel_client_auth_32"), "ZelClientAuth_DelayLoadInitialize",
            HasSubstr("ZelDelayLoadDependencies library=zel_proxy_resolver_32"), "ZelProxyResolver_DelayLoadInitialize",
            HasSubstr("ZelDelayLoadDependencies library=nv_customization_32"), "NvCustomization_Initialize",
            "NvCustomization_Open namespace=" + std::string(log_.namespaceName().begin(), log_.namespaceName().end()) +
                " scope=pex_service -> 0",
            "NvCustomization_GetBool handle=set key=Pex.UnifiedKinwarden.Enabled -> 1", "NvCustomization_Close -> 0"));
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
        if (r.find("TessalineKivoPlugin::") != std::string::npos ||
            r.find("Kivo::GetKivoServiceInfo") != std::string::npos)
            lifecycle.push_back(r);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{" I: TessalineKivoPlugin::PluginMain: Running",
                                                   " I: TessalineKivoPlugin::PluginMain: Stopping"}));
    EXPECT_THAT(Journal(), Not(Contains(HasSubstr("ZelClientAuth_GetApiServiceInfo"))));
}

// The host-services record of an in-process host: the namespace, and the
// event subscriptions it was asked for.
struct InProcessHost {
    static const wchar_t* __stdcall GetNamespaceName(void* userData) {
        return static_cast<InProcessHost*>(userData)->name.c_str();
    }
    static void __stdcall ReleaseString(const wchar_t*) {}
    static void __stdcall SubscribeEvent(void* userData, uint32_t eventId, NvHosterEventCallback callback,
                                         void* context) {
        auto* host = static_cast<InProcessHost*>(userData);
        ++host->subscribeCalls;
        if (eventId == kNetworkEventId) {
            host->callback = callback;
            host->context = context;
        }
        if (host->duringSubscribe) host->duringSubscribe();
    }

    explicit InProcessHost(std::wstring namespaceName) : name(std::move(namespaceName)) {
        api.userData = this;
        api.getNamespaceName = &GetNamespaceName;
        api.releaseString = &ReleaseString;
        api.subscribeEvent = &SubscribeEvent;
    }
    void Network(uint32_t value) const { callback(context, kNetworkEventId, value, nullptr); }

    std::wstring name;
    NvHosterPluginApi api = {};
    int subscribeCalls = 0;
    NvHosterEventCallback callback = nullptr;
    void* context = nullptr;
    std::function<void()> duringSubscribe;  // what the host does before its subscribeEvent returns
};

// The plugin DLL loaded into this process, and one plugin object of it.
class LoadedPlugin {
public:
    LoadedPlugin() : dll_(::LoadLibraryW(testsupport::BinPath(L"tessaline_kivo_plugin.dll").c_str())) {
        if (!dll_) throw std::runtime_error("cannot load the plugin DLL");
        auto create = reinterpret_cast<HosterPluginCreateContextFn>(
            reinterpret_cast<void*>(::GetProcAddress(dll_.get(), "_HosterPluginCreateContext@8")));
        if (!create) throw std::runtime_error("no _HosterPluginCreateContext@8");
        create(&table, sizeof table);
    }
    ~LoadedPlugin() {
        if (!destroyed_) Destroy();
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    int32_t Initialize(InProcessHost& host) { return table.pluginInitialize(table.context, &host.api); }
    int32_t Main() { return table.pluginMain(table.context, nullptr); }
    void Stop() { table.pluginStop(table.context); }
    void Destroy() {
        destroyed_ = true;
        table.pluginDestroy(table.context);
    }

    NvHosterPluginFunctions table = {};

private:
    Nv::UniqueModule dll_;  // freed after Destroy
    bool destroyed_ = false;
};

// Runs a host call on a thread of its own. Returned() waits at most a bound,
// so that a call that never returns fails the test rather than hanging it.
class HostCall {
public:
    explicit HostCall(std::function<void()> call)
        : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this, call] {
              call();
              ::SetEvent(done_.get());
          }) {}
    ~HostCall() { thread_.join(); }
    bool Returned(DWORD boundMs = 30000) { return ::WaitForSingleObject(done_.get(), boundMs) == WAIT_OBJECT_0; }

private:
    Nv::UniqueEvent done_;
    std::thread thread_;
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
    host.api.subscribeEvent = nullptr;  // no events in this case
    NvHosterPluginFunctions table = {};
    create(&table, sizeof table);

    // Each agent queues its first attempt at once; the first agent's must go
    // with it, or it would run on a destroyed agent.
    ASSERT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Success);
    // The second agent serves another namespace, so the journal tells whose attempt ran.
    host.name = log_.namespaceName() + L"b";
    standinConfig_.SetDword(L"nv_customization_32\\Values", host.name + L"/pex_service/" + kCustomizationKey, 1);
    ASSERT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Success);
    auto count = [this](const char* entry) {
        int calls = 0;
        for (const auto& line : Journal()) calls += line.rfind(entry, 0) == 0;
        return calls;
    };
    const std::string second(host.name.begin(), host.name.end());
    std::thread main([&] { table.pluginMain(table.context, nullptr); });
    // The second agent's attempt ends with the library's text for its code.
    // Both attempts were queued on the one scheduler, which runs them in due
    // order, the first agent's earlier: had it stayed, it would have run
    // before this.
    const std::string secondQuery = "ZelClientAuth_GetApiServiceInfo namespace=" + second + " ";
    auto secondAttemptEnded = [&] {
        const auto journal = Journal();
        auto query = std::find_if(journal.begin(), journal.end(),
                                  [&](const std::string& line) { return line.rfind(secondQuery, 0) == 0; });
        return query != journal.end() && std::any_of(query, journal.end(), [](const std::string& line) {
                   return line.rfind("ZelClientAuth_ErrorAsString", 0) == 0;
               });
    };
    ASSERT_TRUE(testsupport::WaitUntil(secondAttemptEnded, testsupport::kHangBound, "the second attempt's end"));
    table.pluginStop(table.context);
    main.join();
    table.pluginDestroy(table.context);
    ::FreeLibrary(dll);

    EXPECT_EQ(count("ZelClientAuth_GetApiServiceInfo"), 1);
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

TEST_F(PluginLifecycle, ASecondInitialiseKeepsOneNetworkHandler) {
    InstallAll();
    SetEnabled(1);
    standinConfig_.SetDword(L"nv_zel_client_auth_32", L"Codes", 1);
    InProcessHost host(log_.namespaceName());
    {
        LoadedPlugin plugin;
        ASSERT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Success);
        {
            HostCall main([&] { plugin.Main(); });
            plugin.Stop();
            ASSERT_TRUE(main.Returned());
        }
        // Initialising again after a stop is within the lifecycle.
        ASSERT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Success);
        EXPECT_EQ(host.subscribeCalls, 1);
        host.Network(0);
    }
    EXPECT_EQ(RecordCount(" I: Kivo::SetNetworkConnected: Network connected : 0"), 1);
}

// A plugin whose agent cannot create its stop event.
class PluginWithoutStopEvent : public TessalineKivoPlugin {
protected:
    std::unique_ptr<Kivo> CreateAgent() override {
        return std::make_unique<Kivo>(namespaceName(), scheduler(), []() -> HANDLE {
            ::SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return nullptr;
        });
    }
};

TEST_F(PluginLifecycle, AStopEventThatCannotBeCreatedFailsInitialisationAndLeavesNothingToRun) {
    InstallAll();
    SetEnabled(1);
    InProcessHost host(log_.namespaceName());
    auto* plugin = new PluginWithoutStopEvent;
    NvHosterPluginFunctions table = {};
    plugin->FillEntryTable(&table, sizeof table);
    EXPECT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Failed);
    EXPECT_EQ(host.subscribeCalls, 0);
    // The agent's first attempt went with it: a run finds nothing to do.
    table.pluginStop(table.context);
    EXPECT_EQ(table.pluginMain(table.context, nullptr), NvHosterPluginApiError_Success);
    table.pluginDestroy(table.context);
    EXPECT_EQ(RecordCount("*E: TessalineKivoPlugin::PluginInitialize: Failed to create the stop event. Exiting."), 1);
    EXPECT_EQ(JournalCount("ZelClientAuth_GetApiServiceInfo"), 0);
}

// Orders of host calls outside the lifecycle, through the real DLL.
class HostOrder : public PluginLifecycle {
protected:
    HostOrder() {
        InstallAll();
        SetEnabled(1);
    }
};

TEST_F(HostOrder, InitialiseWhileMainRunsAHangingUploadIsRefusedAndTheUploadStillStops) {
    testsupport::HttpTestServer service("KIVO_TEST_TLS_PORT");
    service.Script("/devices/", "hang");
    standinConfig_.SetString(L"nv_zel_client_auth_32", L"Url", service.Url("", true));
    InProcessHost host(log_.namespaceName());
    LoadedPlugin plugin;
    ASSERT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Success);
    int32_t mainResult = -1;
    HostCall main([&] { mainResult = plugin.Main(); });
    service.WaitForRequests(1, "/devices/");

    EXPECT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Failed);
    plugin.Stop();
    const bool returned = main.Returned();
    service.ReleaseHanging();
    ASSERT_TRUE(returned) << "PluginMain did not return after PluginStop";
    EXPECT_EQ(mainResult, NvHosterPluginApiError_Success);
    plugin.Destroy();

    EXPECT_EQ(RecordCount("*E: NvHosterPlugin::PluginInitialize: Called while PluginMain runs. Refused."), 1);
    EXPECT_EQ(RecordCount("*E: Kivo::SendDeviceData: Send failed. Error 1"), 1);  // the running upload, cancelled
    EXPECT_EQ(JournalCount("ZelClientAuth_GetApiServiceInfo"), 1);
    EXPECT_EQ(JournalCount("NvCustomization_Open"), 1);  // the refused call touched no library
    EXPECT_EQ(service.Requests("/devices/").size(), 1u);
}

// After an upload that ended, the session's close knows that WinHTTP has
// left the status callback, so the library is not pinned: the host's
// FreeLibrary unmaps it.
TEST_F(HostOrder, AfterAFinishedUploadTheLibraryUnloads) {
    testsupport::HttpTestServer service("KIVO_TEST_TLS_PORT");
    service.Script("/devices/", "status 201");
    standinConfig_.SetString(L"nv_zel_client_auth_32", L"Url", service.Url("", true));
    {
        InProcessHost host(log_.namespaceName());
        LoadedPlugin plugin;
        ASSERT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Success);
        HostCall main([&] { plugin.Main(); });
        ASSERT_TRUE(WaitForRecord(0, " I: Kivo::SendDeviceData: Data succesfully sent"));
        plugin.Stop();
        ASSERT_TRUE(main.Returned());
        plugin.Destroy();
    }
    EXPECT_EQ(::GetModuleHandleW(L"tessaline_kivo_plugin.dll"), nullptr) << "the library was pinned";
}

TEST_F(HostOrder, TwoMainCallsAtOnceTheSecondIsRefusedAtOnce) {
    standinConfig_.SetDword(L"nv_zel_client_auth_32", L"Codes", 1);
    InProcessHost host(log_.namespaceName());
    LoadedPlugin plugin;
    ASSERT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Success);
    int32_t firstResult = -1;
    HostCall first([&] { firstResult = plugin.Main(); });
    log_.WaitForLine(" I: TessalineKivoPlugin::PluginMain: Running");

    int32_t secondResult = -1;
    HostCall second([&] { secondResult = plugin.Main(); });
    const bool secondReturned = second.Returned();
    plugin.Stop();
    ASSERT_TRUE(first.Returned());
    ASSERT_TRUE(secondReturned) << "the second PluginMain waited for the first";
    EXPECT_EQ(secondResult, NvHosterPluginApiError_Failed);
    EXPECT_EQ(firstResult, NvHosterPluginApiError_Success);
    EXPECT_EQ(RecordCount("*E: NvHosterPlugin::PluginMain: Called while PluginMain runs. Refused."), 1);

    // The refusal left the lifecycle as it was: the next run runs until stopped.
    HostCall again([&] { firstResult = plugin.Main(); });
    plugin.Stop();
    ASSERT_TRUE(again.Returned());
    EXPECT_EQ(firstResult, NvHosterPluginApiError_Success);
}

TEST_F(HostOrder, EventsFromSeveralThreadsDuringAndAfterDestroyDoNothing) {
    standinConfig_.SetDword(L"nv_zel_client_auth_32", L"Codes", 1);
    InProcessHost host(log_.namespaceName());
    LoadedPlugin plugin;
    ASSERT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Success);
    ASSERT_NE(host.callback, nullptr);
    HostCall main([&] { plugin.Main(); });

    std::atomic<int> delivered{0};
    std::atomic<bool> destroyed{false};
    std::vector<std::unique_ptr<HostCall>> senders;
    for (int thread = 0; thread < 4; ++thread) {
        senders.push_back(std::make_unique<HostCall>([&, thread] {
            // Until destroy is over, then as many again after it.
            for (int value = thread, after = 0; after < 200; ++value) {
                host.Network(value % 2);
                ++delivered;
                if (destroyed) ++after;
            }
        }));
    }
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return delivered >= 100; }, testsupport::kHangBound, "100 events delivered"));
    plugin.Stop();
    ASSERT_TRUE(main.Returned());
    const auto networkRecords = [this] {
        return RecordCount(" I: Kivo::SetNetworkConnected: Network connected : 1") +
               RecordCount(" I: Kivo::SetNetworkConnected: Network connected : 0");
    };
    plugin.Destroy();
    // Records are on disk when their call returns: every event that still
    // reached the plugin has left its record by now.
    const int atDestroy = networkRecords();
    destroyed = true;
    for (auto& sender : senders) EXPECT_TRUE(sender->Returned());
    senders.clear();
    EXPECT_GE(atDestroy, 1);
    EXPECT_EQ(networkRecords(), atDestroy) << "events after the destroy reached the plugin";
}

// A host that destroys the plugin before it is done with it frees the
// library next, so the destroy has to stop the plugin and wait for every
// entry still running; an entry on the destroying thread itself (the host
// destroys from inside its subscribeEvent) cannot be waited for, and takes
// the object with it when it returns. Faults here show as a crash, a
// PluginMain that never returns, or in the heap-checked run.
TEST_F(HostOrder, DestroyBeforeThePluginIsDoneWaitsForItsRunningEntries) {
    enum class Destroy { RightAfterStop, DuringAHangingUpload, InsideSubscribe };
    const struct {
        const char* what;
        Destroy when;
        std::string record;  // the destroy's own
        std::string before;  // a record written before it, "" for none
    } cases[] = {
        {"stop, then destroy at once", Destroy::RightAfterStop,
         ".W: NvHosterPlugin::PluginDestroy: Called while PluginMain runs: stopped the plugin and waited until it "
         "returned.",
         " I: TessalineKivoPlugin::PluginMain: Stopping"},
        {"destroy while an upload hangs", Destroy::DuringAHangingUpload,
         ".W: NvHosterPlugin::PluginDestroy: Called while PluginMain runs: stopped the plugin and waited until it "
         "returned.",
         " I: TessalineKivoPlugin::PluginMain: Stopping"},
        {"destroy inside subscribeEvent", Destroy::InsideSubscribe,
         ".W: NvHosterPlugin::PluginDestroy: Called from inside PluginInitialize: the plugin goes when that call "
         "returns.",
         ""},
    };
    testsupport::HttpTestServer service("KIVO_TEST_TLS_PORT");
    service.Script("/devices/", "hang");
    standinConfig_.SetString(L"nv_zel_client_auth_32", L"Url", service.Url("", true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t firstRecord = Records().size();  // this row's records follow
        InProcessHost host(log_.namespaceName());
        LoadedPlugin plugin;
        if (c.when == Destroy::InsideSubscribe) {
            host.duringSubscribe = [&] { plugin.Destroy(); };
            EXPECT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Failed);
        } else {
            ASSERT_EQ(plugin.Initialize(host), NvHosterPluginApiError_Success);
            int32_t mainResult = -1;
            const size_t uploadsBefore = service.Requests("/devices/").size();
            HostCall main([&] { mainResult = plugin.Main(); });
            if (c.when == Destroy::RightAfterStop) {
                ASSERT_TRUE(WaitForRecord(firstRecord, " I: TessalineKivoPlugin::PluginMain: Running"));
                plugin.Stop();
            } else {
                service.WaitForRequests(uploadsBefore + 1, "/devices/");
            }
            plugin.Destroy();
            const bool returned = main.Returned();
            service.ReleaseHanging();
            ASSERT_TRUE(returned) << "PluginMain did not return";
            EXPECT_EQ(mainResult, NvHosterPluginApiError_Failed);  // its plugin is gone
        }
        const std::vector<std::string> all = Records();
        const std::vector<std::string> records(all.begin() + static_cast<ptrdiff_t>(firstRecord), all.end());
        const auto destroyRecord = std::find(records.begin(), records.end(), c.record);
        EXPECT_NE(destroyRecord, records.end()) << "no record of the destroy's wait";
        if (!c.before.empty()) {
            EXPECT_NE(std::find(records.begin(), destroyRecord, c.before), destroyRecord)
                << "\"" << c.before << "\" not before the destroy's record";
        }
    }
}

}  // namespace
