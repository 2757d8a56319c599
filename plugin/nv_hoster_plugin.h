#pragma once
// The plugin object behind the host's entry table, and its event subscriptions.
//
// Threads: the host calls the entries and OnHostEvent from its own threads.
// The subscription list is guarded by the subscription lock, which is never
// held while a handler or a host function runs. The host-services pointer and
// the namespace name are written only by the PluginInitialize and PluginQuery
// entries.
//
// Nothing throws across the host boundary: every entry and the event callback
// catch what their calls throw, write one Error record with it and answer
// NvHosterPluginApiError_Failed (or nothing, where the entry has no result).
//
// Host events and destruction: the host has no way to unsubscribe, so its
// event thread may call OnHostEvent while or after the plugin is destroyed.
// The context handed to the host is therefore not the plugin object but a
// small record that outlives it (see HostEventContext in the .cpp). The
// PluginDestroy entry first calls DetachFromHost(): new events then do
// nothing, and it waits for the dispatches already in flight.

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

    // Stores api and copies the namespace name from the host (releasing the
    // host's string after the copy). Used by the PluginInitialize and
    // PluginQuery entries. False, with nothing stored, for a null record or
    // one without its two string functions.
    bool TakeHostServices(NvHosterPluginApi* api);

    // Records a fault of the host's own (a null or incomplete record) as one
    // Error record. The concrete plugin starts its logging first where the
    // host gave it nothing to start it with.
    virtual void LogHostFault(const char* tag, const wchar_t* message);

private:
    struct EventSubscription {
        uint32_t eventId;
        EventHandler handler;
    };

    void Dispatch(uint32_t eventId, uint32_t value, void* data);

    NvHosterPluginApi* hostApi_ = nullptr;
    std::wstring namespaceName_;
    std::vector<EventSubscription> subscriptions_;
    std::mutex subscriptionLock_;
    HostEventContext* eventContext_;
};
