#include "plugin/nv_hoster_plugin.h"
#include "plugin/tessaline_kivo_plugin.h"
#include "testsupport/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// A plugin that records what the entries ask of it.
class RecordingPlugin : public NvHosterPlugin {
public:
    NvHosterPluginApiError PluginInitialize() override {
        calls.push_back("initialize");
        return NvHosterPluginApiError_Success;
    }
    NvHosterPluginApiError PluginMain() override {
        calls.push_back("main");
        return NvHosterPluginApiError_NotInUse;
    }
    void PluginNotify() override { calls.push_back("notify"); }
    void PluginStop() override { calls.push_back("stop"); }
    ~RecordingPlugin() override { ++destroyed; }

    std::vector<std::string> calls;
    static inline int destroyed = 0;
};

class QueryNoPlugin : public RecordingPlugin {
public:
    bool PluginQuery(bool) override { return false; }
};

// A host stand-in whose namespace string is overwritten when it is released,
// so a plugin that kept the pointer instead of copying would see garbage.
struct FakeHost {
    NvHosterPluginApi api = {};
    std::wstring name = L"mq_default";
    int fetched = 0;
    int released = 0;
    const wchar_t* handedOut = nullptr;
    const wchar_t* givenBack = nullptr;
    NvHosterPlugin* plugin = nullptr;
    std::wstring pluginNameAtRelease;
    std::vector<std::pair<uint32_t, void*>> subscriptions;

    FakeHost() {
        api.userData = this;
        api.getNamespaceName = &FakeHost::GetNamespaceName;
        api.releaseString = &FakeHost::ReleaseString;
        api.subscribeEvent = &FakeHost::SubscribeEvent;
        current = this;
    }
    static const wchar_t* __stdcall GetNamespaceName(void* user) {
        auto* host = static_cast<FakeHost*>(user);
        ++host->fetched;
        auto* copy = new wchar_t[host->name.size() + 1];
        std::memcpy(copy, host->name.c_str(), (host->name.size() + 1) * sizeof(wchar_t));
        host->handedOut = copy;
        return copy;
    }
    static void __stdcall ReleaseString(const wchar_t* text) {
        FakeHost* host = current;
        ++host->released;
        host->givenBack = text;
        if (host->plugin) host->pluginNameAtRelease = host->plugin->namespaceName();
        std::wmemset(const_cast<wchar_t*>(text), L'#', host->name.size());
        delete[] text;
    }
    static void __stdcall SubscribeEvent(void* user, uint32_t eventId, NvHosterEventCallback callback,
                                         void* context) {
        auto* host = static_cast<FakeHost*>(user);
        EXPECT_EQ(callback, &NvHosterPlugin::OnHostEvent);
        host->subscriptions.push_back({eventId, context});
    }
    static inline FakeHost* current = nullptr;
};

TEST(EntryTable, CopiesExactlyMinOfTableSizeAnd28Bytes) {
    for (uint32_t tableSize : {0u, 4u, 28u, 40u}) {
        SCOPED_TRACE(tableSize);
        unsigned char memory[64];
        std::memset(memory, 0xCD, sizeof memory);
        auto* plugin = new RecordingPlugin;
        EXPECT_EQ(plugin->FillEntryTable(memory, tableSize), memory);
        const size_t written = std::min<uint32_t>(tableSize, 28);
        for (size_t i = written; i < sizeof memory; ++i) ASSERT_EQ(memory[i], 0xCD) << "byte " << i;
        if (written >= 4) {
            void* context = nullptr;
            std::memcpy(&context, memory, sizeof context);
            EXPECT_EQ(context, plugin);
        }
        delete plugin;
    }
}

TEST(EntryTable, EntriesReachTheVirtualOperations) {
    FakeHost host;
    auto* plugin = new RecordingPlugin;
    host.plugin = plugin;
    NvHosterPluginFunctions table = {};
    plugin->FillEntryTable(&table, sizeof table);

    EXPECT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Success);
    EXPECT_EQ(plugin->hostApi(), &host.api);
    EXPECT_EQ(plugin->namespaceName(), L"mq_default");
    EXPECT_EQ(host.fetched, 1);
    EXPECT_EQ(host.released, 1);
    EXPECT_EQ(host.givenBack, host.handedOut);
    EXPECT_EQ(host.pluginNameAtRelease, L"mq_default");  // copied before the release

    EXPECT_EQ(table.pluginMain(table.context, nullptr), NvHosterPluginApiError_NotInUse);
    table.pluginNotify(table.context, nullptr);
    table.pluginStop(table.context);
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"initialize", "main", "notify", "stop"}));

    host.name = L"second";
    EXPECT_EQ(table.pluginQuery(table.context, &host.api, 1), 0u);
    EXPECT_EQ(table.pluginQuery(table.context, &host.api, 0), 0u);
    EXPECT_EQ(plugin->namespaceName(), L"second");
    EXPECT_EQ(host.fetched, 3);
    EXPECT_EQ(host.released, 3);

    const int before = RecordingPlugin::destroyed;
    table.pluginDestroy(table.context);
    EXPECT_EQ(RecordingPlugin::destroyed, before + 1);
    table.pluginDestroy(nullptr);  // no effect
}

TEST(EntryTable, QueryAnswersOneWhenThePluginSaysNo) {
    FakeHost host;
    auto* plugin = new QueryNoPlugin;
    NvHosterPluginFunctions table = {};
    plugin->FillEntryTable(&table, sizeof table);
    EXPECT_EQ(table.pluginQuery(table.context, &host.api, 1), 1u);
    table.pluginDestroy(table.context);
}

TEST(Subscriptions, OneHostCallPerEventAndHandlersRunInOrder) {
    FakeHost host;
    RecordingPlugin plugin;
    plugin.TakeHostServices(&host.api);
    std::vector<std::string> seen;
    plugin.Subscribe(5, [&](uint32_t value, void*) { seen.push_back("first " + std::to_string(value)); });
    plugin.Subscribe(5, [&](uint32_t value, void*) { seen.push_back("second " + std::to_string(value)); });
    plugin.Subscribe(7, [&](uint32_t, void*) { seen.push_back("seven"); });

    ASSERT_EQ(host.subscriptions.size(), 2u);
    EXPECT_EQ(host.subscriptions[0], (std::pair<uint32_t, void*>{5, &plugin}));
    EXPECT_EQ(host.subscriptions[1], (std::pair<uint32_t, void*>{7, &plugin}));

    NvHosterPlugin::OnHostEvent(&plugin, 5, 1, nullptr);
    NvHosterPlugin::OnHostEvent(&plugin, 9, 1, nullptr);  // nobody subscribed
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "second 1"}));
}

TEST(Subscriptions, AHandlerAddedDuringDispatchRunsFromTheNextEvent) {
    FakeHost host;
    RecordingPlugin plugin;
    plugin.TakeHostServices(&host.api);
    int late = 0;
    bool added = false;
    plugin.Subscribe(5, [&](uint32_t, void*) {
        if (!added) {
            added = true;
            plugin.Subscribe(5, [&](uint32_t, void*) { ++late; });  // must not deadlock
        }
    });
    NvHosterPlugin::OnHostEvent(&plugin, 5, 0, nullptr);
    EXPECT_EQ(late, 0);
    NvHosterPlugin::OnHostEvent(&plugin, 5, 0, nullptr);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(host.subscriptions.size(), 1u);
}

TEST(Subscriptions, WithoutSubscribeEventTheHostIsNotAskedAndNothingBreaks) {
    FakeHost host;
    host.api.subscribeEvent = nullptr;
    RecordingPlugin plugin;
    plugin.TakeHostServices(&host.api);
    plugin.Subscribe(5, [](uint32_t, void*) {});
    EXPECT_TRUE(host.subscriptions.empty());
}

TEST(TessalineKivoPlugin, QueryInheritsYesAndStopBeforeMainReturnsAtOnce) {
    FakeHost host;
    auto* plugin = new TessalineKivoPlugin;
    NvHosterPluginFunctions table = {};
    plugin->FillEntryTable(&table, sizeof table);
    EXPECT_EQ(table.pluginQuery(table.context, &host.api, 0), 0u);
    EXPECT_EQ(table.pluginQuery(table.context, &host.api, 1), 0u);
    table.pluginStop(table.context);
    EXPECT_EQ(table.pluginMain(table.context, nullptr), NvHosterPluginApiError_Success);
    table.pluginDestroy(table.context);
}

TEST(PluginDll, LoadsByItsExportNameAndRunsTheLifecycle) {
    const std::wstring path = testsupport::BinPath(L"tessaline_kivo_plugin.dll");
    HMODULE dll = ::LoadLibraryW(path.c_str());
    ASSERT_NE(dll, nullptr) << ::GetLastError();
    auto create = reinterpret_cast<HosterPluginCreateContextFn>(::GetProcAddress(dll, "_HosterPluginCreateContext@8"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(::GetProcAddress(dll, "HosterPluginCreateContext"), nullptr);

    FakeHost host;
    unsigned char memory[40];
    std::memset(memory, 0xAB, sizeof memory);
    EXPECT_EQ(create(memory, sizeof memory), memory);
    EXPECT_EQ(memory[28], 0xAB);
    NvHosterPluginFunctions table;
    std::memcpy(&table, memory, sizeof table);

    // No companion libraries are configured for this namespace: initialisation
    // fails, and main and stop still work without an agent.
    EXPECT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Failed);
    int32_t mainResult = -1;
    std::thread main([&] { mainResult = table.pluginMain(table.context, nullptr); });
    ::Sleep(50);
    table.pluginStop(table.context);
    main.join();
    EXPECT_EQ(mainResult, NvHosterPluginApiError_Success);
    table.pluginDestroy(table.context);
    ::FreeLibrary(dll);
}

}  // namespace
