#include "plugin/nv_hoster_plugin.h"

#include <algorithm>
#include <cstring>

namespace {

NvHosterPlugin* FromContext(void* context) { return static_cast<NvHosterPlugin*>(context); }

int32_t __stdcall PluginInitializeEntry(void* context, NvHosterPluginApi* api) {
    NvHosterPlugin* plugin = FromContext(context);
    plugin->TakeHostServices(api);
    return plugin->PluginInitialize();
}

int32_t __stdcall PluginMainEntry(void* context, void*) { return FromContext(context)->PluginMain(); }

void __stdcall PluginStopEntry(void* context) { FromContext(context)->PluginStop(); }

void __stdcall PluginNotifyEntry(void* context, void*) { FromContext(context)->PluginNotify(); }

void __stdcall PluginDestroyEntry(void* context) { delete FromContext(context); }

uint32_t __stdcall PluginQueryEntry(void* context, NvHosterPluginApi* api, uint32_t flag) {
    NvHosterPlugin* plugin = FromContext(context);
    plugin->TakeHostServices(api);
    return plugin->PluginQuery(flag != 0) ? 0 : 1;
}

}  // namespace

NvHosterPlugin::NvHosterPlugin() = default;
NvHosterPlugin::~NvHosterPlugin() = default;

bool NvHosterPlugin::PluginQuery(bool) { return true; }

void NvHosterPlugin::TakeHostServices(NvHosterPluginApi* api) {
    hostApi_ = api;
    const wchar_t* name = api->getNamespaceName(api->userData);
    namespaceName_ = name ? name : L"";
    api->releaseString(name);
}

void* NvHosterPlugin::FillEntryTable(void* table, uint32_t tableSize) {
    const NvHosterPluginFunctions local = {this,           PluginInitializeEntry, PluginMainEntry, PluginStopEntry,
                                           PluginNotifyEntry, PluginDestroyEntry, PluginQueryEntry};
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
    if (first && hostApi_ && hostApi_->subscribeEvent)
        hostApi_->subscribeEvent(hostApi_->userData, eventId, &NvHosterPlugin::OnHostEvent, this);
}

void __stdcall NvHosterPlugin::OnHostEvent(void* context, uint32_t eventId, uint32_t value, void* data) {
    NvHosterPlugin* plugin = FromContext(context);
    std::vector<EventHandler> handlers;
    {
        std::lock_guard<std::mutex> guard(plugin->subscriptionLock_);
        for (const auto& s : plugin->subscriptions_)
            if (s.eventId == eventId) handlers.push_back(s.handler);
    }
    for (const auto& handler : handlers) handler(value, data);
}
