// Helper program of the process-exit test: a host of the real plugin DLL.
//   plugin_exit_host exit <namespace> <threads>
//       starts <threads> threads that log through the plugin (the first starts
//       logging in <namespace> through PluginInitialize, the others log host
//       faults through PluginQuery without host services, over and over),
//       then calls ExitProcess(0) while they are inside the logger.
//   plugin_exit_host unload <namespace>
//       starts logging in <namespace> through PluginInitialize, destroys the
//       plugin and frees the DLL, then exits.
#include "common/unique_handle.h"
#include "plugin/hoster_plugin_api.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const wchar_t* __stdcall HostNamespaceName(void* host);
void __stdcall ReleaseNothing(const wchar_t*) {}

struct Host {
    explicit Host(std::wstring name) : name(std::move(name)) {
        api.userData = this;
        api.getNamespaceName = HostNamespaceName;
        api.releaseString = ReleaseNothing;
    }
    std::wstring name;
    NvHosterPluginApi api = {};
};

const wchar_t* __stdcall HostNamespaceName(void* host) { return static_cast<Host*>(host)->name.c_str(); }

std::wstring BesideThisProgram(const wchar_t* fileName) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + fileName;
}

bool LoadPlugin(HMODULE& dll, NvHosterPluginFunctions& table) {
    dll = ::LoadLibraryW(BesideThisProgram(L"tessaline_kivo_plugin.dll").c_str());
    if (!dll) return false;
    auto create = reinterpret_cast<HosterPluginCreateContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "_HosterPluginCreateContext@8")));
    return create && create(&table, sizeof table);
}

struct Logging {
    NvHosterPluginFunctions* table;
    Host* host;
    bool starts;
};

DWORD WINAPI LogForever(void* parameter) {
    const Logging& logging = *static_cast<const Logging*>(parameter);
    // Without the companion libraries PluginInitialize logs its banner and
    // the first library's failure; the first record waits for the file lock.
    if (logging.starts) logging.table->pluginInitialize(logging.table->context, &logging.host->api);
    for (;;) logging.table->pluginQuery(logging.table->context, nullptr, 0);
}

int ExitWhileLogging(const std::wstring& namespaceName, int threadCount) {
    HMODULE dll = nullptr;
    NvHosterPluginFunctions table = {};
    if (!LoadPlugin(dll, table)) return 2;
    Host host(namespaceName);
    std::vector<Logging> work(static_cast<size_t>(threadCount), Logging{&table, &host, false});
    work[0].starts = true;
    std::vector<Nv::UniqueKernelHandle> threads;
    for (Logging& logging : work) threads.emplace_back(::CreateThread(nullptr, 0, LogForever, &logging, 0, nullptr));
    // The starting thread never ends: its first record alone waits 500 ms for
    // the file lock that the test holds. So after this bounded wait it is
    // inside the logger, and the others are queued behind it or logging.
    if (::WaitForSingleObject(threads[0].get(), 200) != WAIT_TIMEOUT) return 3;
    ::ExitProcess(0);
}

int Unload(const std::wstring& namespaceName) {
    HMODULE dll = nullptr;
    NvHosterPluginFunctions table = {};
    if (!LoadPlugin(dll, table)) return 2;
    Host host(namespaceName);
    table.pluginInitialize(table.context, &host.api);
    table.pluginDestroy(table.context);
    return ::FreeLibrary(dll) ? 0 : 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"exit" && argc == 4) return ExitWhileLogging(argv[2], std::max(1, _wtoi(argv[3])));
    if (mode == L"unload" && argc == 3) return Unload(argv[2]);
    return 1;
}
