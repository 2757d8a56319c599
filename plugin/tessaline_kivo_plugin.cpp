#include "plugin/tessaline_kivo_plugin.h"

#include "delayload/client_auth_api.h"
#include "delayload/customization_api.h"
#include "delayload/delay_load.h"
#include "delayload/proxy_resolver_api.h"
#include "logging/nv_zel_log.h"
#include "plugin/namespace_name.h"
#include "registration/kivo.h"

#include <windows.h>

namespace {

constexpr wchar_t kProductName[] = L"Tessaline";
constexpr wchar_t kLogComponentName[] = L"tessaline_kivo_plugin";
constexpr wchar_t kPluginVersion[] = L"1.0.44";
constexpr wchar_t kCustomizationScope[] = L"pex_service";
constexpr wchar_t kCustomizationKey[] = L"Pex.UnifiedKinwarden.Enabled";

// The build's own date and time, "Mar 16 2022" and "19:11:18".
constexpr wchar_t kBuildDate[] = L"" __DATE__;
constexpr wchar_t kBuildTime[] = L"" __TIME__;

// The companion libraries in the order they are initialised.
constexpr DelayLoadInitializer kCompanionInitializers[] = {
    &ZelClientAuth_DelayLoadInitialize,
    &ZelProxyResolver_DelayLoadInitialize,
    &NvCustomization_Initialize,
};

}  // namespace

TessalineKivoPlugin::TessalineKivoPlugin() : scheduler_(std::make_shared<Nv::TaskScheduler>()) {}

TessalineKivoPlugin::~TessalineKivoPlugin() {
    agent_.reset();
    scheduler_.reset();
}

NvHosterPluginApiError TessalineKivoPlugin::PluginInitialize() {
    NvZelLog_InitializeW(namespaceName().c_str(), kProductName, kLogComponentName, LOG_INFO, 0);
    NvZelLog_WriteW(LOG_INFO, L"Binary version: %s, compilation time: %s %s", kPluginVersion, kBuildDate,
                    kBuildTime);

    // The namespace becomes part of registry key paths and folder names: only
    // a plain name may select them.
    if (!IsPlainNamespaceName(namespaceName())) {
        NvZelLog_WriteTaggedW(LOG_ERROR, "TessalineKivoPlugin::PluginInitialize",
                              L"Namespace name is not a plain name. Exiting.");
        return NvHosterPluginApiError_Failed;
    }

    if (!DelayLoadLibraries()) return NvHosterPluginApiError_Failed;

    if (!IsKivoEnabled()) {
        NvZelLog_WriteTaggedW(LOG_INFO, "TessalineKivoPlugin::PluginInitialize", L"Kivo not in use. Exiting.");
        return NvHosterPluginApiError_NotInUse;
    }

    // A queued attempt refers to its agent by plain reference: an agent from an
    // earlier call loses its attempts before it goes.
    if (agent_) {
        scheduler_->Cancel(kKivoAttemptTaskName, 0);
        agent_.reset();
    }
    agent_ = std::make_unique<Kivo>(namespaceName(), scheduler_);
    // The handler asks for the agent when the event arrives, not when it was
    // subscribed, so a later PluginInitialize's agent receives the events.
    Subscribe(kNetworkEventId, [this](uint32_t value, void*) {
        if (agent_) agent_->SetNetworkConnected(value != 0);
    });
    return NvHosterPluginApiError_Success;
}

bool TessalineKivoPlugin::DelayLoadLibraries() {
    for (DelayLoadInitializer initializer : kCompanionInitializers) {
        DelayLoadError error = {};
        if (InitializeDelayLoadedLibrary(namespaceName().c_str(), initializer, &error) != 0) {
            NvZelLog_WriteTaggedW(LOG_ERROR, "TessalineKivoPlugin::DelayLoadLibraries",
                                  L"Failed to delay load '%hs': %d", error.libraryName, error.code);
            return false;
        }
    }
    return true;
}

bool TessalineKivoPlugin::IsKivoEnabled() {
    // Any failure reads as switched off: Open leaves the handle null and
    // GetBool leaves the byte unchanged when they fail.
    NvCustomizationHandle handle = nullptr;
    NvCustomization_Open(namespaceName().c_str(), kCustomizationScope, &handle);
    bool enabled = false;
    NvCustomization_GetBool(handle, kCustomizationKey, &enabled);
    if (handle) NvCustomization_Close(handle);
    return enabled;
}

NvHosterPluginApiError TessalineKivoPlugin::PluginMain() {
    NvZelLog_WriteTaggedW(LOG_INFO, "TessalineKivoPlugin::PluginMain", L"Running");
    scheduler_->Run();
    NvZelLog_WriteTaggedW(LOG_INFO, "TessalineKivoPlugin::PluginMain", L"Stopping");
    return NvHosterPluginApiError_Success;
}

void TessalineKivoPlugin::PluginNotify() {}

void TessalineKivoPlugin::PluginStop() {
    // The stop event first: it cancels an upload in progress, so the running
    // task ends promptly and Run() can see the stop request.
    if (agent_) ::SetEvent(agent_->stopEvent());
    scheduler_->Stop(true);
}
