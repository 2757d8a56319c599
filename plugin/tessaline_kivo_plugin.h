#pragma once
// The Tessaline Kivo plugin: owns the task scheduler on which all of its work
// runs, and lends the host's PluginMain thread to it until PluginStop.
//
// Threads: the host is meant to call PluginInitialize, PluginMain and the
// destructor one after another, and PluginStop from another thread while
// PluginMain blocks. Calls outside that order are refused by the entry gate
// (NvHosterPlugin) rather than obeyed, so a running agent is never replaced
// under its tasks, and a destroy waits for a running PluginMain. The
// lifecycle lock guards the agent pointer; it is held while the network
// handler and PluginStop use the agent, never while the scheduler runs.

#include "plugin/nv_hoster_plugin.h"
#include "tasks/task_scheduler.h"

#include <memory>
#include <mutex>

class Kivo;

class TessalineKivoPlugin : public NvHosterPlugin {
public:
    TessalineKivoPlugin();
    ~TessalineKivoPlugin() override;

    NvHosterPluginApiError PluginInitialize() override;
    // Runs the scheduler until PluginStop. A task that throws is recorded and
    // the scheduler runs on: see the .cpp for why that is safe.
    NvHosterPluginApiError PluginMain() override;
    void PluginNotify() override;
    void PluginStop() override;
    void LogHostFault(int32_t level, const char* tag, const std::wstring& message) override;

    // One record ("%ls%hs" of message and detail) for a host that gave no
    // namespace: to the current log while logging runs, otherwise to the
    // product's unnamed-namespace log without starting logging for good, so
    // that a later PluginInitialize still logs to its namespace.
    static void LogWithoutNamespace(int32_t level, const char* tag, const wchar_t* message, const char* detail = "");

    const std::shared_ptr<Nv::TaskScheduler>& scheduler() const { return scheduler_; }

protected:
    // The agent for the current namespace; a test puts one with a failing
    // platform call in its place.
    virtual std::unique_ptr<Kivo> CreateAgent();

private:
    // Initialises the companion libraries in order; false (after an Error
    // record naming the library) at the first that fails.
    bool DelayLoadLibraries();
    // The product's switch for the feature, read through the customization
    // library; every failure reads as off.
    bool IsKivoEnabled();
    NvHosterPluginApiError InitializeOnce();
    // Removes the agent's queued attempts, which refer to it by plain
    // reference, then the agent. Called with the lifecycle lock held.
    void DestroyAgent();

    std::shared_ptr<Nv::TaskScheduler> scheduler_;  // shared with the agent
    std::unique_ptr<Kivo> agent_;                   // null until initialised; guarded by the lifecycle lock
    bool networkSubscribed_ = false;                // one handler, whatever the number of initialisations
};
