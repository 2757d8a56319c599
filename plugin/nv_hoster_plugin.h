#pragma once
// The plugin object behind the host's entry table, and its event subscriptions.
//
// Threads: the host calls the entries and OnHostEvent from its own threads.
// The subscription list is the only state touched by more than one thread and
// is guarded by the subscription lock, which is never held while a handler or
// a host function runs. The host-services pointer and the namespace name are
// written only by the PluginInitialize and PluginQuery entries.

#include "plugin/hoster_plugin_api.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

    // The callback handed to the host: runs, in subscription order and outside
    // the lock, every handler subscribed for eventId. A handler added during a
    // dispatch first runs on the next event.
    static void __stdcall OnHostEvent(void* context, uint32_t eventId, uint32_t value, void* data);

    const std::wstring& namespaceName() const { return namespaceName_; }
    NvHosterPluginApi* hostApi() const { return hostApi_; }

    // Fills the entry table for this object: copies min(tableSize, 28) bytes.
    void* FillEntryTable(void* table, uint32_t tableSize);

    // Stores api and copies the namespace name from the host (releasing the
    // host's string after the copy). Used by the PluginInitialize and
    // PluginQuery entries.
    void TakeHostServices(NvHosterPluginApi* api);

private:
    struct EventSubscription {
        uint32_t eventId;
        EventHandler handler;
    };

    NvHosterPluginApi* hostApi_ = nullptr;
    std::wstring namespaceName_;
    std::vector<EventSubscription> subscriptions_;
    std::mutex subscriptionLock_;
};
