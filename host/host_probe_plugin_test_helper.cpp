// host_probe_plugin.dll: a plugin for testing tessaline-host.exe itself. It
// writes each call the host makes to the journal file named by
// KIVO_HOST_PROBE_JOURNAL, and notes any event that arrives once PluginDestroy
// has begun. Its state is static, so a late event is safe to note.
//
// With KIVO_HOST_PROBE_DESTROY_WAIT_MS set, PluginDestroy waits up to that
// long for such an event: a host that still delivers events during destroy is
// then caught for certain; a host that does not never delivers one, however
// long the wait.

#include "common/unique_handle.h"
#include "plugin/hoster_plugin_api.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct ProbeState {
    std::mutex journalLock;
    std::atomic<bool> destroying{false};
    std::atomic<unsigned> events{0};
    Nv::UniqueEvent stopRequested{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    Nv::UniqueEvent lateEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};
ProbeState state;

std::wstring Environment(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, value, 1024);
    return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

void Journal(const std::string& line) {
    const std::wstring path = Environment(L"KIVO_HOST_PROBE_JOURNAL");
    if (path.empty()) return;
    std::lock_guard<std::mutex> guard(state.journalLock);
    Nv::UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string text = line + "\n";
    DWORD written = 0;
    if (file) ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void __stdcall OnEvent(void*, uint32_t, uint32_t, void*) {
    if (state.destroying) {
        Journal("event after destroy began");
        ::SetEvent(state.lateEvent.get());
        return;
    }
    ++state.events;
}

int32_t __stdcall Initialize(void*, NvHosterPluginApi* api) {
    Journal("initialize");
    if (api->subscribeEvent) api->subscribeEvent(api->userData, kNetworkEventId, &OnEvent, &state);
    return NvHosterPluginApiError_Success;
}

int32_t __stdcall Main(void*, void*) {
    Journal("main");
    ::WaitForSingleObject(state.stopRequested.get(), INFINITE);
    Journal("main returns");
    return NvHosterPluginApiError_Success;
}

void __stdcall Stop(void*) {
    Journal("stop");
    ::SetEvent(state.stopRequested.get());
}

void __stdcall Notify(void*, void*) { Journal("notify"); }

void __stdcall Destroy(void*) {
    Journal("destroy after " + std::string(state.events > 0 ? "events" : "no events"));
    state.destroying = true;
    const std::wstring wait = Environment(L"KIVO_HOST_PROBE_DESTROY_WAIT_MS");
    if (!wait.empty())
        ::WaitForSingleObject(state.lateEvent.get(), static_cast<DWORD>(std::wcstoul(wait.c_str(), nullptr, 10)));
    Journal("destroyed");
}

uint32_t __stdcall Query(void*, NvHosterPluginApi*, uint32_t) { return 0; }

}  // namespace

extern "C" void* __stdcall HosterPluginCreateContext(void* table, uint32_t tableSize) {
    Journal("create");
    const NvHosterPluginFunctions local = {&state, &Initialize, &Main, &Stop, &Notify, &Destroy, &Query};
    std::memcpy(table, &local, tableSize < sizeof local ? tableSize : sizeof local);
    return table;
}
