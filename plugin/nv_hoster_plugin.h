#pragma once
// The plugin object behind the host's entry table, and its event subscriptions.
//
// Threads: the host calls the entries and OnHostEvent from its own threads.
// Every entry passes the object's entry gate (plugin/entry_gate.h), whose lock
// is the lifecycle lock: PluginInitialize and PluginMain exclude each other,
// and PluginDestroy waits for the entries still running. An admitted entry
// reads the host record under that lock; the host-services pointer and the
// namespace name are written only by the PluginInitialize entry and by a
// PluginQuery entry while neither PluginInitialize nor PluginMain runs, so
// nothing replaces them under a running initialisation or main. The
// subscription list is guarded by the subscription lock. Neither lock is held
// while a handler or a host function runs.
//
// Nothing throws across the host boundary: every entry and the event callback
// catch what their calls throw, write one Error record with it and answer
// NvHosterPluginApiError_Failed (or nothing, where the entry has no result).
// A refused entry answers the same after an Error record, and so does an
// entry during which the host destroyed the plugin.
//
// Host events and destruction: the host has no way to unsubscribe, so its
// event thread may call OnHostEvent while or after the plugin is destroyed.
// The context handed to the host is therefore not the plugin object but a
// small record that outlives it (see HostEventContext in the .cpp). The
// PluginDestroy entry first calls DetachFromHost(): new events then do
// nothing, and it waits for the dispatches already in flight.

#include "plugin/entry_gate.h"
#include "plugin/hoster_plugin_api.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct HostEventContext;

namespace Nv::Plugin {

// Inside a catch block: writes one Error record of the exception being
// handled; format holds one "%hs" for its what() text.
void LogCaughtException(const char* tag, const wchar_t* format);
// Inside a catch block: the what() text of the exception being handled.
std::string CaughtExceptionText();

}  // namespace Nv::Plugin

class NvHosterPlugin {
public:
    using EventHandler = std::function<void(uint32_t value, void* data)>;

    NvHosterPlugin();
    virtual NvHosterPluginApiError PluginInitialize() = 0;
    virtual NvHosterPluginApiError PluginMain() = 0;
    virtual void PluginNotify() = 0;
    virtual void PluginStop() = 0;
    virtual bool PluginQuery(bool flag);  // answers true
    virtual ~NvHosterPlugin();

    NvHosterPlugin(const NvHosterPlugin&) = delete;
    NvHosterPlugin& operator=(const NvHosterPlugin&) = delete;

    // Registers a handler for a host event. The host is asked (outside the
    // lock) only for the first handler of an identifier; there is no
    // unsubscription. With a null subscribeEvent the handler is never called.
    void Subscribe(uint32_t eventId, EventHandler handler);

    // The callback handed to the host, with the context given to
    // subscribeEvent: runs, in subscription order and outside the lock, every
    // handler subscribed for eventId. A handler added during a dispatch first
    // runs on the next event. After DetachFromHost() it does nothing.
    static void __stdcall OnHostEvent(void* context, uint32_t eventId, uint32_t value, void* data);

    // Ends event delivery to this object: marks its host context dead, then
    // waits until no other thread is inside one of its handlers. Called by
    // the PluginDestroy entry before the object goes (and again, harmlessly,
    // by the destructor). A handler that destroys its own plugin is not
    // waited for by its own thread.
    void DetachFromHost();

    const std::wstring& namespaceName() const { return namespaceName_; }
    NvHosterPluginApi* hostApi() const { return hostApi_; }

    // Fills the entry table for this object: copies min(tableSize, 28) bytes.
    void* FillEntryTable(void* table, uint32_t tableSize);

    enum class HostRecord {
        Taken,
        Missing,    // null, or without its two string functions: nothing stored
        LeftAlone,  // PluginInitialize or PluginMain runs: neither read nor stored
    };
    // Stores api and copies the namespace name from the host (releasing the
    // host's string after the copy). Used by the PluginInitialize and
    // PluginQuery entries once the call is admitted; the query's record
    // (whileIdleOnly) is left alone while PluginInitialize or PluginMain runs.
    // The host's string functions run outside the lifecycle lock.
    HostRecord TakeHostServices(NvHosterPluginApi* api, bool whileIdleOnly = false);

    // Records a fault of the host's own (a null or incomplete record, a call
    // out of order) as one record. The concrete plugin writes it without
    // starting its logging for good where logging has not started yet.
    virtual void LogHostFault(int32_t level, const char* tag, const std::wstring& message);

    Nv::Plugin::EntryGate& entryGate() { return entryGate_; }

protected:
    // Guards the host record and the namespace name, and the concrete
    // plugin's own lifecycle state.
    std::mutex& lifecycleLock() { return entryGate_.lock(); }

private:
    struct EventSubscription {
        uint32_t eventId;
        EventHandler handler;
    };

    void Dispatch(uint32_t eventId, uint32_t value, void* data);

    Nv::Plugin::EntryGate entryGate_;
    // Written under the lifecycle lock by the entries named above only.
    NvHosterPluginApi* hostApi_ = nullptr;
    std::wstring namespaceName_;
    std::vector<EventSubscription> subscriptions_;
    std::mutex subscriptionLock_;
    HostEventContext* eventContext_;
};
