#pragma once
// The Tessaline Kivo plugin: owns the task scheduler on which all of its work
// runs, and lends the host's PluginMain thread to it until PluginStop.
//
// Threads: PluginInitialize, PluginMain and the destructor run on host threads
// one after another; PluginStop arrives on another host thread while
// PluginMain blocks and touches only the scheduler's stop request.

#include "plugin/nv_hoster_plugin.h"
#include "tasks/task_scheduler.h"

#include <memory>

class Kivo;

class TessalineKivoPlugin : public NvHosterPlugin {
public:
    TessalineKivoPlugin();
    ~TessalineKivoPlugin() override;

    NvHosterPluginApiError PluginInitialize() override;
    NvHosterPluginApiError PluginMain() override;
    void PluginNotify() override;
    void PluginStop() override;

    const std::shared_ptr<Nv::TaskScheduler>& scheduler() const { return scheduler_; }

private:
    // Initialises the companion libraries in order; false (after an Error
    // record naming the library) at the first that fails.
    bool DelayLoadLibraries();
    // The product's switch for the feature, read through the customization
    // library; every failure reads as off.
    bool IsKivoEnabled();

    std::shared_ptr<Nv::TaskScheduler> scheduler_;  // shared with the agent
    std::unique_ptr<Kivo> agent_;                   // null until initialised
};
