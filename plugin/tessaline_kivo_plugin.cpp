#include "plugin/tessaline_kivo_plugin.h"

#include "common/product.h"
#include "delayload/companion_libraries.h"
#include "logging/namespace_name.h"
#include "logging/nv_zel_log.h"
#include "registration/kivo.h"
#include "registration/kivo_service_info.h"

#include <windows.h>

using Nv::Plugin::LogCaughtException;
using Nv::Registration::ReadKivoFlag;
using NvZelLogging::IsPlainNamespaceName;

namespace {

using Nv::kLogComponentName;
using Nv::kProductName;

// The build's own date and time, "Mar 16 2022" and "19:11:18".
constexpr wchar_t kBuildDate[] = L"" __DATE__;
constexpr wchar_t kBuildTime[] = L"" __TIME__;

}  // namespace

TessalineKivoPlugin::TessalineKivoPlugin() : scheduler_(std::make_shared<Nv::TaskScheduler>()) {}

TessalineKivoPlugin::~TessalineKivoPlugin() {
    {
        std::lock_guard<std::mutex> guard(lifecycleLock());
        DestroyAgent();
    }
    scheduler_.reset();
}

void TessalineKivoPlugin::LogWithoutNamespace(int32_t level, const char* tag, const wchar_t* message,
                                              const char* detail) {
    NvZelLog_WriteTaggedOneOffW(L"", kProductName, kLogComponentName, NvZelLogging::Info, 0, level, tag, L"%ls%hs",
                                message, detail);
}

void TessalineKivoPlugin::LogHostFault(int32_t level, const char* tag, const std::wstring& message) {
    LogWithoutNamespace(level, tag, message.c_str());
}

std::unique_ptr<Kivo> TessalineKivoPlugin::CreateAgent() { return std::make_unique<Kivo>(namespaceName(), scheduler_); }

void TessalineKivoPlugin::DestroyAgent() {
    if (!agent_) return;
    agent_->CancelAttempts();
    agent_.reset();
}

NvHosterPluginApiError TessalineKivoPlugin::PluginInitialize() {
    NvZelLog_InitializeW(namespaceName().c_str(), kProductName, kLogComponentName, NvZelLogging::Info, 0);
    return InitializeOnce();
}

NvHosterPluginApiError TessalineKivoPlugin::InitializeOnce() {
    constexpr char kTag[] = "TessalineKivoPlugin::PluginInitialize";
    NvZelLog_WriteW(NvZelLogging::Info, L"Binary version: %s, compilation time: %s %s", Nv::kPluginVersion, kBuildDate,
                    kBuildTime);

    // The namespace becomes part of registry key paths and folder names: only
    // a plain name may select them.
    if (!NvZelLogging::IsPlainNamespaceName(namespaceName())) {
        NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Namespace name is not a plain name. Exiting.");
        return NvHosterPluginApiError_Failed;
    }

    if (!DelayLoadLibraries()) return NvHosterPluginApiError_Failed;

    if (!IsKivoEnabled()) {
        NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Kivo not in use. Exiting.");
        return NvHosterPluginApiError_NotInUse;
    }

    {
        std::lock_guard<std::mutex> guard(lifecycleLock());
        DestroyAgent();  // one from an earlier call
        agent_ = CreateAgent();
        // Without its stop event PluginStop could not cancel a hanging upload.
        if (!agent_->CanStop()) {
            NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Failed to create the stop event. Exiting.");
            DestroyAgent();
            return NvHosterPluginApiError_Failed;
        }
    }
    // The handler asks for the agent when the event arrives, not when it was
    // subscribed, so one handler serves the agent of every later
    // PluginInitialize.
    if (!networkSubscribed_) {
        networkSubscribed_ = true;
        Subscribe(kNetworkEventId, [this](uint32_t value, void*) {
            std::lock_guard<std::mutex> guard(lifecycleLock());
            if (agent_) agent_->SetNetworkConnected(value != 0);
        });
    }
    return NvHosterPluginApiError_Success;
}

bool TessalineKivoPlugin::DelayLoadLibraries() {
    constexpr char kTag[] = "TessalineKivoPlugin::DelayLoadLibraries";
    for (const Nv::CompanionInitializer& companion : Nv::kCompanionInitializers) {
        DelayLoadError error = {};
        if (InitializeDelayLoadedLibrary(namespaceName().c_str(), companion.initialize, &error) != 0) {
            NvZelLog_WriteTaggedW(NvZelLogging::Error, kTag, L"Failed to delay load '%hs': %d", error.libraryName,
                                  error.code);
            return false;
        }
    }
    return true;
}

bool TessalineKivoPlugin::IsKivoEnabled() { return ReadKivoFlag(namespaceName()).enabled; }

NvHosterPluginApiError TessalineKivoPlugin::PluginMain() {
    constexpr char kTag[] = "TessalineKivoPlugin::PluginMain";
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Running");
    // A task that throws is recorded and the scheduler runs on. That is safe:
    // the scheduler hands a task out only after taking it off the queue and
    // holds no lock while it runs, so the queue and the stop request are as
    // after any other task; the task that threw is gone; and a stop requested
    // meanwhile is still pending, so the next Run() returns at once and
    // handles it. Returning instead would end registration for the rest of
    // the host's run, since the host takes a returned PluginMain as the end.
    for (;;) {
        try {
            scheduler_->Run();
            break;
        } catch (...) {
            LogCaughtException(kTag, L"A task ended with an exception: %hs. Running on.");
        }
    }
    NvZelLog_WriteTaggedW(NvZelLogging::Info, kTag, L"Stopping");
    return NvHosterPluginApiError_Success;
}

void TessalineKivoPlugin::PluginNotify() {}

void TessalineKivoPlugin::PluginStop() {
    // The stop event first: it cancels an upload in progress, so the running
    // task ends promptly and Run() can see the stop request.
    {
        std::lock_guard<std::mutex> guard(lifecycleLock());
        if (agent_) agent_->Stop();
    }
    scheduler_->Stop(true);
}
