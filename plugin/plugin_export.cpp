// The DLL's one export. Everything else the host reaches goes through the
// entry table that this function fills.

#include "plugin/tessaline_kivo_plugin.h"

extern "C" void* __stdcall HosterPluginCreateContext(void* table, uint32_t tableSize) {
    return (new TessalineKivoPlugin())->FillEntryTable(table, tableSize);
}
