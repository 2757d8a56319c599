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

using Nv::Plugin::EntryGate;
using Nv::Plugin::EntryKind;

constexpr wchar_t kNoHostRecord[] = L"The host-services record is null or lacks its string functions. Refused.";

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

// Runs body as one host call of the given kind through the plugin's entry
// gate. A refused call writes its refusal; a refused call and one during
// which the host destroyed the plugin answer failure. The last entry out of
// a plugin that the host destroyed meanwhile deletes it.
template <typename Result, typename Body>
Result RunEntry(void* context, EntryKind kind, const char* tag, Result failure, Body&& body) {
    NvHosterPlugin* plugin = FromContext(context);
    EntryGate& gate = plugin->entryGate();
    EntryGate::Admission admission;
    try {
        admission = gate.Enter(kind);
    } catch (...) {
        LogCaughtException(tag, L"Exception caught: %hs");
        return failure;
    }
    const Result result = Guarded(tag, failure, [&]() -> Result {
        if (!admission.admitted) {
            const std::wstring running = admission.destroying ? L"PluginDestroy" : admission.runningAlready;
            plugin->LogHostFault(NvZelLogging::Error, tag, L"Called while " + running + L" runs. Refused.");
            return failure;
        }
        const Result answer = body(*plugin);
        return gate.DestroyedDuringCall() ? failure : answer;
    });
    bool deleteNow = false;
    Guarded(tag, [&] { deleteNow = gate.Leave(); });
    if (deleteNow) delete plugin;
    return result;
}

int32_t __stdcall PluginInitializeEntry(void* context, NvHosterPluginApi* api) {
    constexpr char kTag[] = "NvHosterPlugin::PluginInitialize";
    return RunEntry(context, EntryKind::Initialize, kTag, int32_t{NvHosterPluginApiError_Failed},
                    [&](NvHosterPlugin& plugin) -> int32_t {
                        if (plugin.TakeHostServices(api) == NvHosterPlugin::HostRecord::Missing) {
                            plugin.LogHostFault(NvZelLogging::Error, kTag, kNoHostRecord);
                            return NvHosterPluginApiError_Failed;
                        }
                        return plugin.PluginInitialize();
                    });
}

int32_t __stdcall PluginMainEntry(void* context, void*) {
    constexpr char kTag[] = "NvHosterPlugin::PluginMain";
    return RunEntry(context, EntryKind::Main, kTag, int32_t{NvHosterPluginApiError_Failed},
                    [](NvHosterPlugin& plugin) -> int32_t { return plugin.PluginMain(); });
}

void __stdcall PluginStopEntry(void* context) {
    constexpr char kTag[] = "NvHosterPlugin::PluginStop";
    RunEntry(context, EntryKind::Stop, kTag, 0, [](NvHosterPlugin& plugin) {
        plugin.PluginStop();
        return 0;
    });
}

void __stdcall PluginNotifyEntry(void* context, void*) {
    constexpr char kTag[] = "NvHosterPlugin::PluginNotify";
    RunEntry(context, EntryKind::Notify, kTag, 0, [](NvHosterPlugin& plugin) {
        plugin.PluginNotify();
        return 0;
    });
}

// A host cannot be refused here: it frees the library next. So the destroy
// ends event delivery, asks a running plugin to stop, and waits until the
// entries of other threads have left; one of its own thread (a host that
// destroys from inside subscribeEvent) takes the object with it when it
// returns.
void __stdcall PluginDestroyEntry(void* context) {
    constexpr char kTag[] = "NvHosterPlugin::PluginDestroy";
    Guarded(kTag, [&] {
        NvHosterPlugin* plugin = FromContext(context);
        if (!plugin) return;
        EntryGate& gate = plugin->entryGate();
        const EntryGate::RunningEntries running = gate.BeginDestroy();
        // Before any member goes: a handler in flight may still use them.
        plugin->DetachFromHost();
        if (!running.otherThreads.empty() || !running.ownThread.empty()) Guarded(kTag, [&] { plugin->PluginStop(); });
        const bool deleteNow = gate.FinishDestroy();
        if (!running.otherThreads.empty()) {
            plugin->LogHostFault(NvZelLogging::Warning, kTag,
                                 L"Called while " + running.otherThreads +
                                     (running.severalOthers
                                          ? L" run: stopped the plugin and waited until they returned."
                                          : L" runs: stopped the plugin and waited until it returned."));
        }
        if (!running.ownThread.empty()) {
            plugin->LogHostFault(NvZelLogging::Warning, kTag,
                                 L"Called from inside " + running.ownThread +
                                     L": the plugin goes when that call returns.");
        }
        if (deleteNow) delete plugin;
    });
}

uint32_t __stdcall PluginQueryEntry(void* context, NvHosterPluginApi* api, uint32_t flag) {
    constexpr char kTag[] = "NvHosterPlugin::PluginQuery";
    return RunEntry(context, EntryKind::Query, kTag, uint32_t{1}, [&](NvHosterPlugin& plugin) -> uint32_t {
        switch (plugin.TakeHostServices(api, true)) {
            case NvHosterPlugin::HostRecord::Missing:
                plugin.LogHostFault(NvZelLogging::Error, kTag, kNoHostRecord);
                return 1;
            case NvHosterPlugin::HostRecord::LeftAlone:
                plugin.LogHostFault(
                    NvZelLogging::Warning, kTag,
                    L"Called while PluginInitialize or PluginMain runs: the host record stays as it was.");
                break;
            case NvHosterPlugin::HostRecord::Taken: break;
        }
        return plugin.PluginQuery(flag != 0) ? 0 : 1;
    });
}

}  // namespace

namespace Nv::Plugin {

std::string CaughtExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

void LogCaughtException(const char* tag, const wchar_t* format) {
    NvZelLog_WriteTaggedW(NvZelLogging::Error, tag, format, CaughtExceptionText().c_str());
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

void NvHosterPlugin::LogHostFault(int32_t level, const char* tag, const std::wstring& message) {
    NvZelLog_WriteTaggedW(level, tag, L"%ls", message.c_str());
}

NvHosterPlugin::HostRecord NvHosterPlugin::TakeHostServices(NvHosterPluginApi* api, bool whileIdleOnly) {
    const auto busy = [&] {
        return whileIdleOnly && (entryGate_.Running(EntryKind::Initialize) || entryGate_.Running(EntryKind::Main));
    };
    void* userData = nullptr;
    NvHosterGetNamespaceName getNamespaceName = nullptr;
    NvHosterReleaseString releaseString = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lifecycleLock());
        if (busy()) return HostRecord::LeftAlone;
        if (!api || !api->getNamespaceName || !api->releaseString) return HostRecord::Missing;
        userData = api->userData;
        getNamespaceName = api->getNamespaceName;
        releaseString = api->releaseString;
    }
    // The host's functions run outside the lock: a host may call back into
    // the plugin from them.
    const wchar_t* name = getNamespaceName(userData);
    HostRecord taken = HostRecord::LeftAlone;  // unless still idle: an initialisation may have begun meanwhile
    try {
        std::wstring copy = name ? name : L"";
        const std::lock_guard<std::mutex> guard(lifecycleLock());
        if (!busy()) {
            hostApi_ = api;
            namespaceName_.swap(copy);
            taken = HostRecord::Taken;
        }
    } catch (...) {
        releaseString(name);
        throw;
    }
    releaseString(name);  // after the copy
    return taken;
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
