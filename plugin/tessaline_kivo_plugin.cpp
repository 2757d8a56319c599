#include "plugin/tessaline_kivo_plugin.h"

TessalineKivoPlugin::TessalineKivoPlugin() : scheduler_(std::make_shared<Nv::TaskScheduler>()) {}

TessalineKivoPlugin::~TessalineKivoPlugin() = default;

NvHosterPluginApiError TessalineKivoPlugin::PluginInitialize() { return NvHosterPluginApiError_Success; }

NvHosterPluginApiError TessalineKivoPlugin::PluginMain() {
    scheduler_->Run();
    return NvHosterPluginApiError_Success;
}

void TessalineKivoPlugin::PluginNotify() {}

void TessalineKivoPlugin::PluginStop() { scheduler_->Stop(true); }
