// The DLL's one export. Everything else the host reaches goes through the
// entry table that this function fills.

#include "logging/nv_zel_log.h"
#include "plugin/tessaline_kivo_plugin.h"

using Nv::Plugin::CaughtExceptionText;

// A null table, or a plugin that cannot be created, answers null with nothing
// created: nothing may throw into the host.
extern "C" void* __stdcall HosterPluginCreateContext(void* table, uint32_t tableSize) {
    constexpr char kTag[] = "HosterPluginCreateContext";
    if (!table) {
        TessalineKivoPlugin::LogWithoutNamespace(NvZelLogging::Error, kTag, L"No entry table. Refused.");
        return nullptr;
    }
    try {
        return (new TessalineKivoPlugin())->FillEntryTable(table, tableSize);
    } catch (...) {
        TessalineKivoPlugin::LogWithoutNamespace(NvZelLogging::Error, kTag, L"Exception caught: ",
                                                 CaughtExceptionText().c_str());
        return nullptr;
    }
}
