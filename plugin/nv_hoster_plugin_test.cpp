/*
 * Drives plugin objects the way a host does: through the entry table that FillEntryTable writes,
 * through the static event callback, and in two tests through the built DLL. Small plugin
 * subclasses record, throw or block inside the virtual operations, while a fake host record counts
 * the strings it hands out and keeps the event contexts it is given. A test with a table passes
 * table.context to each entry and normally ends with pluginDestroy, which deletes the plugin; that
 * is why such plugins are made with new and not used afterwards. Tests that compare Error records
 * start a log capture before they make the plugin, then compare the whole list.
 */
#include "plugin/nv_hoster_plugin.h"

#include "common/unique_handle.h"
#include "plugin/tessaline_kivo_plugin.h"
#include "testsupport/child_process.h"
#include "testsupport/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;

// A plugin that records what the entries ask of it.
class RecordingPlugin : public NvHosterPlugin {
public:
    NvHosterPluginApiError PluginInitialize() override {
        calls.push_back("initialize");
        return NvHosterPluginApiError_Success;
    }
    // Answers NotInUse where PluginInitialize answers Success, so a test can see that the entry
    // hands on the operation's own result and not a fixed one.
    NvHosterPluginApiError PluginMain() override {
        calls.push_back("main");
        return NvHosterPluginApiError_NotInUse;
    }
    void PluginNotify() override { calls.push_back("notify"); }
    void PluginStop() override { calls.push_back("stop"); }
    ~RecordingPlugin() override { ++destroyed; }

    std::vector<std::string> calls;
    // Static because the object is gone by the time a test reads it. The count runs on across the
    // tests of a process, so compare it with a value taken beforehand, not with 1.
    static inline int destroyed = 0;
};

// The entry turns the answer round: true from PluginQuery comes out as 0, false as 1. This class
// supplies the false.
class QueryNoPlugin : public RecordingPlugin {
public:
    bool PluginQuery(bool) override { return false; }
};

// A host stand-in whose namespace string is overwritten when it is released,
// so a plugin that kept the pointer instead of copying would see garbage.
// Several may serve one plugin at once, from several threads.
struct FakeHost {
    NvHosterPluginApi api = {};
    std::wstring name = L"mq_default";
    int fetched = 0;
    int released = 0;
    // This and givenBack serve only to compare addresses. The buffer they point to is deleted in
    // ReleaseString and must not be read through them.
    const wchar_t* handedOut = nullptr;
    const wchar_t* givenBack = nullptr;
    // Optional. When set, ReleaseString notes the name the plugin holds at that moment, so the
    // plugin must be alive at each release.
    NvHosterPlugin* plugin = nullptr;
    std::wstring pluginNameAtRelease;
    std::vector<std::pair<uint32_t, void*>> subscriptions;

    FakeHost() {
        // The record carries this object's own address, so a copied FakeHost would still count its
        // calls on the first one. Use it in place and keep it alive as long as the plugin may call
        // it.
        api.userData = this;
        api.getNamespaceName = &FakeHost::GetNamespaceName;
        api.releaseString = &FakeHost::ReleaseString;
        api.subscribeEvent = &FakeHost::SubscribeEvent;
    }
    static const wchar_t* __stdcall GetNamespaceName(void* user) {
        auto* host = static_cast<FakeHost*>(user);
        ++host->fetched;
        // Every fetch gets a buffer of its own, so a missing or doubled release shows up. The size
        // takes in the terminator: "mq_default" has 10 characters, so 11 are allocated and copied.
        auto* copy = new wchar_t[host->name.size() + 1];
        std::memcpy(copy, host->name.c_str(), (host->name.size() + 1) * sizeof(wchar_t));
        host->handedOut = copy;
        const std::lock_guard<std::mutex> guard(ownersLock);
        owners[copy] = host;
        return copy;
    }
    // The host interface passes only the text here, no user pointer, so the FakeHost is found
    // through the shared map by the buffer's address. Erasing the entry makes a second release of
    // the same buffer fail the lookup, and the assertion then returns before anything is deleted
    // twice.
    static void __stdcall ReleaseString(const wchar_t* text) {
        FakeHost* host = nullptr;
        {
            // The lock covers the map alone. The counters and pointers of one FakeHost are plain
            // members, so calls that use the same FakeHost must not overlap.
            const std::lock_guard<std::mutex> guard(ownersLock);
            const auto owner = owners.find(text);
            ASSERT_NE(owner, owners.end()) << "a string no host handed out";
            host = owner->second;
            owners.erase(owner);
        }
        ++host->released;
        host->givenBack = text;
        // Read before the text is overwritten and deleted: a plugin that released first and copied
        // later would not have the new name yet.
        if (host->plugin) host->pluginNameAtRelease = host->plugin->namespaceName();
        // The length comes from the current name, not from the one handed out, so a test may
        // change name only between a release and the next fetch. A longer name set in between
        // would make this write past the buffer.
        std::wmemset(const_cast<wchar_t*>(text), L'#', host->name.size());
        delete[] text;
    }
    static void __stdcall SubscribeEvent(void* user, uint32_t eventId, NvHosterEventCallback callback, void* context) {
        auto* host = static_cast<FakeHost*>(user);
        EXPECT_EQ(callback, &NvHosterPlugin::OnHostEvent);
        host->subscriptions.push_back({eventId, context});
    }
    // Who handed out each string not yet released.
    static inline std::mutex ownersLock;
    static inline std::map<const wchar_t*, FakeHost*> owners;
};

TEST(EntryTable, CopiesExactlyMinOfTableSizeAnd28Bytes) {
    // The four sizes stand for nothing copied, the context alone, the exact table, and a buffer
    // larger than the table.
    for (uint32_t tableSize : {0u, 4u, 28u, 40u}) {
        SCOPED_TRACE(tableSize);
        unsigned char memory[64];
        std::memset(memory, 0xCD, sizeof memory);
        auto* plugin = new RecordingPlugin;
        EXPECT_EQ(plugin->FillEntryTable(memory, tableSize), memory);
        // For tableSize 40 this gives 28, so bytes 28 to 63 must still hold the 0xCD fill; for 0
        // the whole buffer must be untouched.
        const size_t written = std::min<uint32_t>(tableSize, 28);
        for (size_t i = written; i < sizeof memory; ++i) ASSERT_EQ(memory[i], 0xCD) << "byte " << i;
        // The context is the table's first field and fills four bytes in this 32-bit build, so a
        // size of 4 already delivers it whole.
        if (written >= 4) {
            void* context = nullptr;
            std::memcpy(&context, memory, sizeof context);
            EXPECT_EQ(context, plugin);
        }
        // Deleted directly, because with sizes 0 and 4 the table holds no pluginDestroy entry to
        // call.
        delete plugin;
    }
}

TEST(EntryTable, EntriesReachTheVirtualOperations) {
    FakeHost host;
    auto* plugin = new RecordingPlugin;
    // Set before pluginInitialize so that the release inside that call can note the plugin's name.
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

    // A new name shows that each query fetches afresh: two queries raise both counters from 1 to
    // 3, whichever flag they pass.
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
    // On the stack, since no entry table is filled and so no pluginDestroy will delete it.
    RecordingPlugin plugin;
    // Stores the host record without going through the PluginInitialize entry. It has to come
    // before Subscribe, which needs the record to reach subscribeEvent.
    plugin.TakeHostServices(&host.api);
    std::vector<std::string> seen;
    plugin.Subscribe(5, [&](uint32_t value, void*) { seen.push_back("first " + std::to_string(value)); });
    plugin.Subscribe(5, [&](uint32_t value, void*) { seen.push_back("second " + std::to_string(value)); });
    plugin.Subscribe(7, [&](uint32_t, void*) { seen.push_back("seven"); });

    // Three handlers but two identifiers: the second handler for 5 joins the first without another
    // host call, which leaves one entry for 5 and one for 7.
    ASSERT_EQ(host.subscriptions.size(), 2u);
    EXPECT_EQ(host.subscriptions[0].first, 5u);
    EXPECT_EQ(host.subscriptions[1].first, 7u);
    // One context per plugin object, whatever the event.
    void* context = host.subscriptions[0].second;
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(host.subscriptions[1].second, context);

    NvHosterPlugin::OnHostEvent(context, 5, 1, nullptr);
    NvHosterPlugin::OnHostEvent(context, 9, 1, nullptr);  // nobody subscribed
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "second 1"}));
}

TEST(Subscriptions, AHandlerAddedDuringDispatchRunsFromTheNextEvent) {
    FakeHost host;
    RecordingPlugin plugin;
    plugin.TakeHostServices(&host.api);
    int late = 0;
    bool added = false;
    plugin.Subscribe(5, [&](uint32_t, void*) {
        // The flag limits the handler to one addition; without it every event would add another
        // counter and the expected values below would not hold.
        if (!added) {
            added = true;
            plugin.Subscribe(5, [&](uint32_t, void*) { ++late; });  // must not deadlock
        }
    });
    ASSERT_EQ(host.subscriptions.size(), 1u);
    void* context = host.subscriptions[0].second;
    // The first event runs only the outer handler, which adds the inner one, so late stays 0. The
    // second event runs both and late becomes 1. The host still has one subscription, as
    // identifier 5 was already known.
    NvHosterPlugin::OnHostEvent(context, 5, 0, nullptr);
    EXPECT_EQ(late, 0);
    NvHosterPlugin::OnHostEvent(context, 5, 0, nullptr);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(host.subscriptions.size(), 1u);
}

TEST(Subscriptions, WithoutSubscribeEventTheHostIsNotAskedAndNothingBreaks) {
    FakeHost host;
    // The two string functions stay in place, so TakeHostServices still accepts the record;
    // subscribeEvent is the one function tested here as optional.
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
    // Runs on the test's own thread after the stop. The stop must be remembered, because no other
    // thread here could end the run.
    EXPECT_EQ(table.pluginMain(table.context, nullptr), NvHosterPluginApiError_Success);
    table.pluginDestroy(table.context);
}

TEST(PluginDll, LoadsByItsExportNameAndRunsTheLifecycle) {
    const std::wstring path = testsupport::BinPath(L"tessaline_kivo_plugin.dll");
    Nv::UniqueModule loaded(::LoadLibraryW(path.c_str()));
    HMODULE dll = loaded.get();
    ASSERT_NE(dll, nullptr) << ::GetLastError();
    // The decorated name is part of the contract: the leading underscore and the @8 are the 32-bit
    // __stdcall form for 8 bytes of arguments, a 4-byte pointer and a 4-byte size. The plain name
    // must not resolve, as checked below.
    auto create = reinterpret_cast<HosterPluginCreateContextFn>(::GetProcAddress(dll, "_HosterPluginCreateContext@8"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(::GetProcAddress(dll, "HosterPluginCreateContext"), nullptr);

    FakeHost host;
    const testsupport::LogCapture log;  // where the DLL's records of this run land
    host.name = log.namespaceName();
    unsigned char memory[40];
    std::memset(memory, 0xAB, sizeof memory);
    EXPECT_EQ(create(memory, sizeof memory), memory);
    // The table was offered 40 bytes, and byte 28 is the first one past its end.
    EXPECT_EQ(memory[28], 0xAB);
    NvHosterPluginFunctions table;
    std::memcpy(&table, memory, sizeof table);

    // No companion libraries are configured for this namespace: initialisation
    // fails, and main and stop still work without an agent.
    {
        const testsupport::LogRootGuard guard;
        EXPECT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Failed);
    }
    int32_t mainResult = -1;
    // pluginMain returns only after a stop, so it needs its own thread. mainResult is read after
    // the join, when the write to it is complete.
    std::thread main([&] { mainResult = table.pluginMain(table.context, nullptr); });
    // Stop while main runs, not before it started.
    log.WaitForLine(" I: TessalineKivoPlugin::PluginMain: Running");
    table.pluginStop(table.context);
    main.join();
    EXPECT_EQ(mainResult, NvHosterPluginApiError_Success);
    table.pluginDestroy(table.context);
    // Unloads the DLL while the log capture still exists. Left to scope exit, loaded would outlive
    // log, because it was declared first.
    loaded.reset();
}

// Error records of this process, without date, time and process/thread part.
std::vector<std::string> ErrorRecords(const testsupport::LogCapture& log) {
    std::vector<std::string> errors;
    for (const std::string& line : log.Lines()) {
        const testsupport::LogRecord record = testsupport::ParseLogLine(line);
        // Records keep their order in the log, so comparing the whole vector checks their sequence
        // and also that no further Error record was written.
        if (record.letters == "*E") errors.push_back(record.text);
    }
    return errors;
}

// Throws from the operation named in `throwing`.
class ThrowingPlugin : public RecordingPlugin {
public:
    explicit ThrowingPlugin(std::string throwing, std::function<void()> thrower)
        : throwing_(std::move(throwing)), thrower_(std::move(thrower)) {}
    NvHosterPluginApiError PluginInitialize() override {
        return Maybe("initialize", &RecordingPlugin::PluginInitialize);
    }
    NvHosterPluginApiError PluginMain() override { return Maybe("main", &RecordingPlugin::PluginMain); }
    void PluginNotify() override { Maybe("notify"); }
    void PluginStop() override { Maybe("stop"); }
    bool PluginQuery(bool) override {
        Maybe("query");
        return true;
    }

private:
    NvHosterPluginApiError Maybe(const char* name, NvHosterPluginApiError (RecordingPlugin::*next)()) {
        Maybe(name);
        return (this->*next)();
    }
    // Compares the text, not the pointers. A name that matches no operation, such as "event
    // handler", leaves the operations quiet, and the throw then comes from the subscribed handler.
    void Maybe(const char* name) {
        if (throwing_ == name) thrower_();
    }
    std::string throwing_;
    std::function<void()> thrower_;
};

TEST(HostBoundary, NoExceptionLeavesAnEntryOrTheEventCallback) {
    struct Case {
        const char* operation;
        std::function<void()> thrower;
        // Calls the entry; returns its result (-1 for entries without one).
        std::function<int64_t(NvHosterPluginFunctions&, FakeHost&)> call;
        // The 1 is NvHosterPluginApiError_Failed. For a query it is also the plain "no", so there
        // only the Error record tells a throw from a refusal by the plugin. The -1 comes from the
        // lambda, not from an entry.
        int64_t expectedResult;
        std::string expectedRecord;
    };
    auto lengthError = [] { throw std::length_error("vector::_M_default_append"); };
    // The cases cover both ways of catching: length_error and bad_alloc give their what() text,
    // while the int 42 does not derive from std::exception and must be recorded as an exception of
    // unknown type.
    const std::vector<Case> cases = {
        {"initialize", lengthError,
         [](NvHosterPluginFunctions& t, FakeHost& h) { return int64_t{t.pluginInitialize(t.context, &h.api)}; }, 1,
         "NvHosterPlugin::PluginInitialize: Exception caught: vector::_M_default_append"},
        {"main", [] { throw std::bad_alloc(); },
         [](NvHosterPluginFunctions& t, FakeHost&) { return int64_t{t.pluginMain(t.context, nullptr)}; }, 1,
         "NvHosterPlugin::PluginMain: Exception caught: std::bad_alloc"},
        {"stop", lengthError,
         [](NvHosterPluginFunctions& t, FakeHost&) {
             t.pluginStop(t.context);
             return int64_t{-1};
         },
         -1, "NvHosterPlugin::PluginStop: Exception caught: vector::_M_default_append"},
        {"notify", [] { throw 42; },
         [](NvHosterPluginFunctions& t, FakeHost&) {
             t.pluginNotify(t.context, nullptr);
             return int64_t{-1};
         },
         -1, "NvHosterPlugin::PluginNotify: Exception caught: an exception of unknown type"},
        {"query", lengthError,
         [](NvHosterPluginFunctions& t, FakeHost& h) { return int64_t{t.pluginQuery(t.context, &h.api, 1)}; }, 1,
         "NvHosterPlugin::PluginQuery: Exception caught: vector::_M_default_append"},
        {"event handler", lengthError,
         [](NvHosterPluginFunctions&, FakeHost& h) {
             // Uses the context that Subscribe gave the fake host, as a real event thread would.
             // at() reports a missing subscription by throwing instead of reading past the empty
             // vector.
             NvHosterPlugin::OnHostEvent(h.subscriptions.at(0).second, 5, 1, nullptr);
             return int64_t{-1};
         },
         -1, "NvHosterPlugin::OnHostEvent: Exception caught: vector::_M_default_append"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // One capture for each case, so the comparison below sees the records of that case alone.
        testsupport::LogCapture log;
        log.Start();
        FakeHost host;
        auto* plugin = new ThrowingPlugin(c.operation, c.thrower);
        NvHosterPluginFunctions table = {};
        plugin->FillEntryTable(&table, sizeof table);
        plugin->TakeHostServices(&host.api);
        // Subscribed in every case so that they share one setup, but only the event case delivers
        // an event and runs it. It follows TakeHostServices because the host must be known to
        // receive the context.
        plugin->Subscribe(5, [&](uint32_t, void*) { c.thrower(); });
        EXPECT_EQ(c.call(table, host), c.expectedResult);
        EXPECT_EQ(ErrorRecords(log), std::vector<std::string>{c.expectedRecord});
        table.pluginDestroy(table.context);
    }
}

TEST(HostBoundary, ANullOrIncompleteHostRecordIsRefusedWithARecord) {
    struct Case {
        const char* name;
        std::function<void(NvHosterPluginApi&)> spoil;  // null: no record at all
    };
    const std::vector<Case> cases = {
        {"null record", nullptr},
        {"no getNamespaceName", [](NvHosterPluginApi& api) { api.getNamespaceName = nullptr; }},
        {"no releaseString", [](NvHosterPluginApi& api) { api.releaseString = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        log.Start();
        // Built even for the null record, where it is not passed on, so that the counters can be
        // checked in the same way for every case.
        FakeHost host;
        NvHosterPluginApi* api = nullptr;
        if (c.spoil) {
            c.spoil(host.api);
            api = &host.api;
        }
        auto* plugin = new RecordingPlugin;
        NvHosterPluginFunctions table = {};
        plugin->FillEntryTable(&table, sizeof table);
        EXPECT_EQ(table.pluginInitialize(table.context, api), NvHosterPluginApiError_Failed);
        EXPECT_EQ(table.pluginQuery(table.context, api, 1), 1u);
        EXPECT_TRUE(plugin->calls.empty());  // neither operation ran
        EXPECT_EQ(plugin->hostApi(), nullptr);
        // The string function that remains must not be called either: a name fetched without a
        // releaseString could never be given back.
        EXPECT_EQ(host.fetched + host.released, 0);
        const std::string why = ": The host-services record is null or lacks its string functions. Refused.";
        EXPECT_EQ(ErrorRecords(log), (std::vector<std::string>{"NvHosterPlugin::PluginInitialize" + why,
                                                               "NvHosterPlugin::PluginQuery" + why}));
        table.pluginDestroy(table.context);
    }
}

// Blocks its first initialisation until released, and notes the host record
// it sees when it ends.
class BlockingInitPlugin : public RecordingPlugin {
public:
    NvHosterPluginApiError PluginInitialize() override {
        if (blocked_) return RecordingPlugin::PluginInitialize();
        // Set before the wait, so a second initialisation that was let in would not block but run
        // the recording version and leave "initialize" in calls, where the test looks for it.
        blocked_ = true;
        ::SetEvent(entered.get());
        ::WaitForSingleObject(release.get(), 60000);
        // Read after the release, and so after the other thread's calls: a record replaced in the
        // meantime would show up here.
        nameAtEnd = namespaceName();
        apiAtEnd = hostApi();
        return NvHosterPluginApiError_Success;
    }

    // Manual reset and not signalled at first, like release: once set it stays set, so a thread
    // that comes to its wait late still passes.
    Nv::UniqueEvent entered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Nv::UniqueEvent release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::wstring nameAtEnd;
    NvHosterPluginApi* apiAtEnd = nullptr;

private:
    bool blocked_ = false;
};

// The host record that an initialisation uses stays its own while it runs: a
// query on another thread is answered without reading the intruder's record,
// and a second initialisation is refused before reading it.
TEST(HostBoundary, CallsDuringAnInitialisationLeaveItsHostRecordAlone) {
    testsupport::LogCapture log;
    log.Start();
    FakeHost host;
    host.name = L"first";
    FakeHost intruder;
    intruder.name = L"intruding namespace";
    auto* plugin = new BlockingInitPlugin;
    NvHosterPluginFunctions table = {};
    plugin->FillEntryTable(&table, sizeof table);

    int32_t result = -1;
    std::thread initialize([&] { result = table.pluginInitialize(table.context, &host.api); });
    // Makes sure that the next two calls fall inside the running initialisation and not before it.
    ASSERT_EQ(::WaitForSingleObject(plugin->entered.get(), 60000), WAIT_OBJECT_0);
    // The query is still answered with the plugin's yes, which is 0; only its host record is
    // passed over. The initialisation below is refused outright.
    EXPECT_EQ(table.pluginQuery(table.context, &intruder.api, 1), 0u);
    EXPECT_EQ(table.pluginInitialize(table.context, &intruder.api), NvHosterPluginApiError_Failed);
    ::SetEvent(plugin->release.get());
    initialize.join();

    EXPECT_EQ(result, NvHosterPluginApiError_Success);
    EXPECT_EQ(plugin->nameAtEnd, L"first");
    EXPECT_EQ(plugin->apiAtEnd, &host.api);
    EXPECT_EQ(intruder.fetched, 0);
    EXPECT_TRUE(plugin->calls.empty());  // the refused initialisation reached nothing
    EXPECT_EQ(ErrorRecords(log), std::vector<std::string>{
                                     "NvHosterPlugin::PluginInitialize: Called while PluginInitialize runs. Refused."});
    // Once the initialisation is over, a query takes its record again.
    EXPECT_EQ(table.pluginQuery(table.context, &intruder.api, 1), 0u);
    EXPECT_EQ(plugin->namespaceName(), L"intruding namespace");
    table.pluginDestroy(table.context);
}

// A plugin whose destructor leaves a mark outside the object.
class MarkingPlugin : public RecordingPlugin {
public:
    explicit MarkingPlugin(std::atomic<bool>& destroyed) : destroyed_(destroyed) {}
    // The most derived destructor runs first, so the flag goes up before the base destructor makes
    // its own DetachFromHost call. That later wait therefore cannot stand in for the one the
    // PluginDestroy entry owes.
    ~MarkingPlugin() override { destroyed_ = true; }

private:
    std::atomic<bool>& destroyed_;
};

TEST(Subscriptions, DestroyWaitsForAHandlerInFlightAndLaterEventsDoNothing) {
    FakeHost host;
    std::atomic<bool> destroyed{false};
    auto* plugin = new MarkingPlugin(destroyed);
    NvHosterPluginFunctions table = {};
    plugin->FillEntryTable(&table, sizeof table);
    ASSERT_EQ(table.pluginInitialize(table.context, &host.api), NvHosterPluginApiError_Success);

    Nv::UniqueEvent entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Nv::UniqueEvent release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> probes{0};
    std::atomic<bool> destroyedWhileInside{false};
    plugin->Subscribe(5, [&](uint32_t value, void*) {
        // Value 2 marks a probe, which counts itself and returns at once. Any other value reports
        // that it is inside and then waits for release.
        if (value == 2) {
            ++probes;
            return;
        }
        ::SetEvent(entered.get());
        ::WaitForSingleObject(release.get(), INFINITE);
        destroyedWhileInside = destroyed.load();
    });
    ASSERT_EQ(host.subscriptions.size(), 1u);
    void* context = host.subscriptions[0].second;

    std::thread inFlight([&] { NvHosterPlugin::OnHostEvent(context, 5, 1, nullptr); });
    ::WaitForSingleObject(entered.get(), INFINITE);
    // Needs its own thread: pluginDestroy waits for the handler, and the handler waits for the
    // release that this test sets further down.
    std::thread destroyer([&] { table.pluginDestroy(table.context); });
    // Probe until an event no longer reaches the handlers: destroy has then
    // marked the context dead, and must now wait for the handler inside.
    for (int before = probes; NvHosterPlugin::OnHostEvent(context, 5, 2, nullptr), probes != before; before = probes) {
    }
    EXPECT_FALSE(destroyed) << "the plugin went while a handler was still running";
    ::SetEvent(release.get());
    inFlight.join();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyedWhileInside);

    // The host still holds the context and may call it at any time.
    const int probesAfter = probes;
    // The plugin is deleted by now, so these calls may use nothing but the small record behind
    // context.
    for (uint32_t value : {0u, 1u, 2u}) NvHosterPlugin::OnHostEvent(context, 5, value, nullptr);
    EXPECT_EQ(probes, probesAfter);
}

// A host call refused for want of a table or a host record has no namespace
// to log to: its record goes to the product's unnamed-namespace log, and the
// process's logging stays free for the namespace of the next plugin.
TEST(PluginDll, RefusedCallsLogWithoutNamespaceAndLeaveTheLogToTheNextPlugin) {
    // The unnamed-namespace log is shared with other processes: only what
    // this process adds counts.
    testsupport::LogCapture unnamed;  // only for the file name's form
    std::wstring file = unnamed.fileName();
    const std::wstring marker = L"\\Norvesk\\KR\\" + unnamed.namespaceName();
    // Cuts the namespace part out of the path and keeps what follows it, which gives the unnamed
    // log's name in the same form. If the marker were not found, replace would throw
    // std::out_of_range.
    file.replace(file.find(marker), marker.size(), L"\\Norvesk");
    const size_t before = testsupport::ReadFileBytes(file).size();

    Nv::UniqueModule loaded(::LoadLibraryW(testsupport::BinPath(L"tessaline_kivo_plugin.dll").c_str()));
    HMODULE dll = loaded.get();
    ASSERT_NE(dll, nullptr) << ::GetLastError();
    auto create = reinterpret_cast<HosterPluginCreateContextFn>(::GetProcAddress(dll, "_HosterPluginCreateContext@8"));
    ASSERT_NE(create, nullptr);
    // A missing table is refused whatever size is claimed. The two calls account for the first two
    // records expected at the end.
    for (uint32_t tableSize : {0u, 28u}) EXPECT_EQ(create(nullptr, tableSize), nullptr);
    NvHosterPluginFunctions table = {};
    ASSERT_EQ(create(&table, sizeof table), &table);
    EXPECT_EQ(table.pluginInitialize(table.context, nullptr), NvHosterPluginApiError_Failed);
    EXPECT_EQ(table.pluginQuery(table.context, nullptr, 1), 1u);

    // The next initialisation logs to its own namespace.
    const testsupport::LogCapture next;
    FakeHost host;
    host.name = next.namespaceName();
    {
        const testsupport::LogRootGuard guard;
        table.pluginInitialize(table.context, &host.api);  // no companion libraries: fails after the banner
    }
    table.pluginDestroy(table.context);
    loaded.reset();  // ends the DLL's logging
    EXPECT_THAT(next.Lines(), testing::Contains(HasSubstr("]  I: Binary version: 1.0.44")));

    char self[16];
    // The process id in hexadecimal, padded to four digits: id 420 gives "[01a4.". Eight digits,
    // the longest case, need 11 characters with the terminator, so 16 are enough.
    std::snprintf(self, sizeof self, "[%04lx.", ::GetCurrentProcessId());
    std::string text = testsupport::ReadFileBytes(file);
    // With 500 bytes before and 620 now, the first 500 go and 120 remain. With only 120 now, the
    // file was started anew and all of it is kept.
    text.erase(0, text.size() >= before ? before : 0);  // from the start if it rotated meanwhile
    std::vector<std::string> refusals;
    // Takes only lines closed by a line break, so an unfinished last line in the shared file is
    // left out.
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = text.substr(start, end - start);
        // Both marks are needed, as other processes write Error records to the same file. The 4
        // below is the length of "*E: ", which leaves just the message.
        if (line.find(self) != std::string::npos && line.find("*E: ") != std::string::npos)
            refusals.push_back(line.substr(line.find("*E: ") + 4));
    }
    const std::string why = ": The host-services record is null or lacks its string functions. Refused.";
    EXPECT_EQ(refusals, (std::vector<std::string>{"HosterPluginCreateContext: No entry table. Refused.",
                                                  "HosterPluginCreateContext: No entry table. Refused.",
                                                  "NvHosterPlugin::PluginInitialize" + why,
                                                  "NvHosterPlugin::PluginQuery" + why}));
}

TEST(TessalineKivoPlugin, ATaskThatThrowsIsRecordedAndTheSchedulerRunsOn) {
    for (bool stopWhileThrowing : {false, true}) {
        SCOPED_TRACE(stopWhileThrowing ? "stop requested while the task runs" : "no stop");
        testsupport::LogCapture log;
        log.Start();
        auto* plugin = new TessalineKivoPlugin;
        NvHosterPluginFunctions table = {};
        plugin->FillEntryTable(&table, sizeof table);
        Nv::UniqueEvent entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        Nv::UniqueEvent release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        Nv::UniqueEvent ranAfter(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Equal due times run in the order queued: the thrower first.
        plugin->scheduler()->Schedule(
            std::make_unique<Nv::UniqueFuncTask>("throws", false,
                                                 [&] {
                                                     ::SetEvent(entered.get());
                                                     ::WaitForSingleObject(release.get(), INFINITE);
                                                     throw std::length_error("vector::reserve");
                                                 }),
            0);
        // Queued before pluginMain starts, so both tasks are waiting when the scheduler begins to
        // run.
        plugin->scheduler()->Schedule(
            std::make_unique<Nv::UniqueFuncTask>("after", false, [&] { ::SetEvent(ranAfter.get()); }), 0);

        int32_t result = -1;
        std::thread main([&] { result = table.pluginMain(table.context, nullptr); });
        ::WaitForSingleObject(entered.get(), INFINITE);
        // The stop arrives while the first task is held inside, before it throws. Handling the
        // exception must not lose it, or the join below would never return.
        if (stopWhileThrowing) table.pluginStop(table.context);
        ::SetEvent(release.get());
        // Only without a stop is the second task certain to run, so only then is it waited for.
        if (!stopWhileThrowing) {
            // The next task still runs: the scheduler went on after the throw.
            EXPECT_EQ(::WaitForSingleObject(ranAfter.get(), 30000), WAIT_OBJECT_0);
            table.pluginStop(table.context);
        }
        main.join();  // a stop made while the task threw still ends the run
        EXPECT_EQ(result, NvHosterPluginApiError_Success);
        // Comes before the events go out of scope, since the queued tasks hold references to them.
        table.pluginDestroy(table.context);
        EXPECT_EQ(ErrorRecords(log),
                  std::vector<std::string>{
                      "TessalineKivoPlugin::PluginMain: A task ended with an exception: vector::reserve. Running on."});
    }
}

}  // namespace
