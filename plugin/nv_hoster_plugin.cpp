#include "plugin/nv_hoster_plugin.h"

#include "logging/nv_zel_log.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>

using Nv::Plugin::LogCaughtException;

// The context the host's event callback is given. It outlives the plugin
// object: once handed to the host it is never freed, because no host call
// says when the host has let go of it (there is no unsubscription), so a
// count of references could never safely reach zero. That costs a few dozen
// bytes per plugin object that subscribed; a host creates one per run.
struct HostEventContext {
    std::mutex lock;
    std::condition_variable idle;
    NvHosterPlugin* plugin = nullptr;  // null once detached: late events do nothing
    std::vector<DWORD> dispatching;    // one entry per dispatch in flight, by thread
    bool handedToHost = false;
};

namespace {

NvHosterPlugin* FromContext(void* context) { return static_cast<NvHosterPlugin*>(context); }

// Runs call; whatever it throws stops here, with one Error record, and the
// entry answers failure.
template <typename Result, typename Call>
Result Guarded(const char* tag, Result failure, Call&& call) {
    try {
        return call();
    } catch (...) {
        LogCaughtException(tag, L"Exception caught: %hs");
        return failure;
    }
}

template <typename Call>
void Guarded(const char* tag, Call&& call) {
    try {
        call();
    } catch (...) {
        LogCaughtException(tag, L"Exception caught: %hs");
    }
}

int32_t __stdcall PluginInitializeEntry(void* context, NvHosterPluginApi* api) {
    constexpr char kTag[] = "NvHosterPlugin::PluginInitialize";
    return Guarded(kTag, int32_t{NvHosterPluginApiError_Failed}, [&]() -> int32_t {
        NvHosterPlugin* plugin = FromContext(context);
        if (!plugin->TakeHostServices(api)) {
            plugin->LogHostFault(kTag, L"The host-services record is null or lacks its string functions. Refused.");
            return NvHosterPluginApiError_Failed;
        }
        return plugin->PluginInitialize();
    });
}

int32_t __stdcall PluginMainEntry(void* context, void*) {
    constexpr char kTag[] = "NvHosterPlugin::PluginMain";
    return Guarded(kTag, int32_t{NvHosterPluginApiError_Failed},
                   [&]() -> int32_t { return FromContext(context)->PluginMain(); });
}

void __stdcall PluginStopEntry(void* context) {
    constexpr char kTag[] = "NvHosterPlugin::PluginStop";
    Guarded(kTag, [&] { FromContext(context)->PluginStop(); });
}

void __stdcall PluginNotifyEntry(void* context, void*) {
    constexpr char kTag[] = "NvHosterPlugin::PluginNotify";
    Guarded(kTag, [&] { FromContext(context)->PluginNotify(); });
}

void __stdcall PluginDestroyEntry(void* context) {
    constexpr char kTag[] = "NvHosterPlugin::PluginDestroy";
    Guarded(kTag, [&] {
        NvHosterPlugin* plugin = FromContext(context);
        if (!plugin) return;
        // Before any member goes: a handler in flight may still use them.
        plugin->DetachFromHost();
        delete plugin;
    });
}

uint32_t __stdcall PluginQueryEntry(void* context, NvHosterPluginApi* api, uint32_t flag) {
    constexpr char kTag[] = "NvHosterPlugin::PluginQuery";
    return Guarded(kTag, uint32_t{1}, [&]() -> uint32_t {
        NvHosterPlugin* plugin = FromContext(context);
        if (!plugin->TakeHostServices(api)) {
            plugin->LogHostFault(kTag, L"The host-services record is null or lacks its string functions. Refused.");
            return 1;
        }
        return plugin->PluginQuery(flag != 0) ? 0 : 1;
    });
}

}  // namespace

namespace Nv::Plugin {

void LogCaughtException(const char* tag, const wchar_t* format) {
    try {
        throw;
    } catch (const std::exception& e) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, tag, format, e.what());
    } catch (...) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, tag, format, "an exception of unknown type");
    }
}

}  // namespace Nv::Plugin

NvHosterPlugin::NvHosterPlugin() : eventContext_(new HostEventContext) {
    eventContext_->plugin = this;
    eventContext_->dispatching.reserve(4);
}

NvHosterPlugin::~NvHosterPlugin() {
    DetachFromHost();
    bool handedToHost;
    {
        std::lock_guard<std::mutex> guard(eventContext_->lock);
        handedToHost = eventContext_->handedToHost;
    }
    if (!handedToHost) delete eventContext_;
}

bool NvHosterPlugin::PluginQuery(bool) { return true; }

void NvHosterPlugin::LogHostFault(const char* tag, const wchar_t* message) {
    NvZelLog_WriteTaggedW(NvZelLogging::Error, tag, L"%ls", message);
}

bool NvHosterPlugin::TakeHostServices(NvHosterPluginApi* api) {
    if (!api || !api->getNamespaceName || !api->releaseString) return false;
    hostApi_ = api;
    const wchar_t* name = api->getNamespaceName(api->userData);
    namespaceName_ = name ? name : L"";
    api->releaseString(name);
    return true;
}

void* NvHosterPlugin::FillEntryTable(void* table, uint32_t tableSize) {
    const NvHosterPluginFunctions local = {this,
                                           PluginInitializeEntry,
                                           PluginMainEntry,
                                           PluginStopEntry,
                                           PluginNotifyEntry,
                                           PluginDestroyEntry,
                                           PluginQueryEntry};
    std::memcpy(table, &local, std::min<uint32_t>(tableSize, sizeof local));
    return table;
}

void NvHosterPlugin::Subscribe(uint32_t eventId, EventHandler handler) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(subscriptionLock_);
        first = std::none_of(subscriptions_.begin(), subscriptions_.end(),
                             [eventId](const EventSubscription& s) { return s.eventId == eventId; });
        subscriptions_.push_back({eventId, std::move(handler)});
    }
    if (first && hostApi_ && hostApi_->subscribeEvent) {
        {
            // From here on the host may hold the context for ever.
            std::lock_guard<std::mutex> guard(eventContext_->lock);
            eventContext_->handedToHost = true;
        }
        hostApi_->subscribeEvent(hostApi_->userData, eventId, &NvHosterPlugin::OnHostEvent, eventContext_);
    }
}

void NvHosterPlugin::DetachFromHost() {
    const DWORD self = ::GetCurrentThreadId();
    std::unique_lock<std::mutex> guard(eventContext_->lock);
    eventContext_->plugin = nullptr;
    eventContext_->idle.wait(guard, [&] {
        return std::all_of(eventContext_->dispatching.begin(), eventContext_->dispatching.end(),
                           [self](DWORD thread) { return thread == self; });
    });
}

void __stdcall NvHosterPlugin::OnHostEvent(void* context, uint32_t eventId, uint32_t value, void* data) {
    constexpr char kTag[] = "NvHosterPlugin::OnHostEvent";
    Guarded(kTag, [&] {
        auto* record = static_cast<HostEventContext*>(context);
        if (!record) return;
        const DWORD self = ::GetCurrentThreadId();
        NvHosterPlugin* plugin = nullptr;
        {
            std::lock_guard<std::mutex> guard(record->lock);
            plugin = record->plugin;
            if (!plugin) return;  // destroyed, or being destroyed
            record->dispatching.push_back(self);
        }
        Guarded(kTag, [&] { plugin->Dispatch(eventId, value, data); });
        {
            std::lock_guard<std::mutex> guard(record->lock);
            record->dispatching.erase(std::find(record->dispatching.begin(), record->dispatching.end(), self));
        }
        record->idle.notify_all();
    });
}

void NvHosterPlugin::Dispatch(uint32_t eventId, uint32_t value, void* data) {
    std::vector<EventHandler> handlers;
    {
        std::lock_guard<std::mutex> guard(subscriptionLock_);
        for (const auto& s : subscriptions_)
            if (s.eventId == eventId) handlers.push_back(s.handler);
    }
    for (const auto& handler : handlers) handler(value, data);
}
