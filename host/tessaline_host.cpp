// tessaline-host.exe: a minimal plugin host for running the Kivo plugin
// outside the product. It loads the plugin, hands it a host-services record,
// runs PluginMain on a thread of its own and stops it from another thread on
// Ctrl+C, a "stop" line, or a run-time limit, as many times as --main-runs
// asks. Network events (event 5) come from "network 1" / "network 0" lines or,
// with --watch-network, from the machine's adapters; none reaches the plugin
// once its destruction begins.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include "common/unique_handle.h"
#include "plugin/hoster_plugin_api.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kUsage[] =
    L"Usage: tessaline-host.exe [options]\n"
    L"Runs the Tessaline Kivo plugin through create, initialise, main, stop and destroy.\n"
    L"\n"
    L"Options:\n"
    L"  --plugin PATH        plugin DLL (default: tessaline_kivo_plugin.dll beside this program)\n"
    L"  --namespace NAME     namespace the host reports to the plugin (default: default)\n"
    L"  --run-seconds N      stop the plugin after N seconds, 0 to 4294967 (default: run until\n"
    L"                       stopped); with --main-runs, each run\n"
    L"  --watch-network      report event 5 from the machine's adapters (checked every 2 s)\n"
    L"  --stop-before-main   call PluginStop before PluginMain (PluginMain then returns at once)\n"
    L"  --main-runs N        call PluginMain N times, 1 to 100 (default 1): each stop request ends\n"
    L"                       one run and the next begins; the last one is followed by destroy\n"
    L"  --help               show this text\n"
    L"\n"
    L"Standard input lines: \"network 1\", \"network 0\" report connectivity (event 5);\n"
    L"\"stop\" stops the plugin (the current run). Ctrl+C also stops it. Once the last run is\n"
    L"over, no line reaches the plugin any more.\n"
    L"Exit code: 0 after a full run, the PluginInitialize result when it is not 0,\n"
    L"3 for a plugin that cannot be loaded, 4 for bad options.\n";

// The longest run that a DWORD of milliseconds below INFINITE can hold.
constexpr unsigned long kMaxRunSeconds = (INFINITE - 1) / 1000;
constexpr unsigned long kMaxMainRuns = 100;

struct Options {
    std::wstring pluginPath;
    std::wstring namespaceName = L"default";
    DWORD runMilliseconds = INFINITE;
    bool watchNetwork = false;
    bool stopBeforeMain = false;
    unsigned long mainRuns = 1;
};

void Print(const wchar_t* format, ...) {
    static std::mutex outputLock;
    wchar_t buffer[1024];
    va_list args;
    va_start(args, format);
    _vsnwprintf(buffer, 1023, format, args);
    va_end(args);
    buffer[1023] = L'\0';
    std::lock_guard<std::mutex> guard(outputLock);
    std::fputws(buffer, stdout);
    std::fflush(stdout);
}

std::wstring BesideThisProgram(const wchar_t* fileName) {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    const size_t slash = dir.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? L"." : dir.substr(0, slash)) + L"\\" + fileName;
}

// A whole decimal number from minimum to maximum, digits only (wcstoul alone
// would take a sign, blanks, and wrap around in 32 bits).
bool ParseCount(const wchar_t* text, unsigned long minimum, unsigned long maximum, unsigned long& value) {
    if (!*text || std::wcsspn(text, L"0123456789") != std::wcslen(text) || std::wcslen(text) > 9) return false;
    value = std::wcstoul(text, nullptr, 10);
    return value >= minimum && value <= maximum;
}

// Returns 0 when the options are good, -1 for --help, 4 for bad options.
int ParseOptions(int argc, wchar_t** argv, Options& options) {
    options.pluginPath = BesideThisProgram(L"tessaline_kivo_plugin.dll");
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        auto value = [&]() -> const wchar_t* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == L"--help" || arg == L"-h") return -1;
        if (arg == L"--watch-network") {
            options.watchNetwork = true;
        } else if (arg == L"--stop-before-main") {
            options.stopBeforeMain = true;
        } else if (arg == L"--plugin" || arg == L"--namespace" || arg == L"--run-seconds" || arg == L"--main-runs") {
            const wchar_t* v = value();
            if (!v) {
                Print(L"error: %ls needs a value\n", arg.c_str());
                return 4;
            }
            if (arg == L"--plugin") {
                options.pluginPath = v;
            } else if (arg == L"--namespace") {
                options.namespaceName = v;
            } else if (arg == L"--main-runs") {
                if (!ParseCount(v, 1, kMaxMainRuns, options.mainRuns)) {
                    Print(L"error: --main-runs takes a whole number from 1 to %lu, not '%ls'\n", kMaxMainRuns, v);
                    return 4;
                }
            } else {
                unsigned long seconds = 0;
                if (!ParseCount(v, 0, kMaxRunSeconds, seconds)) {
                    Print(L"error: --run-seconds takes a whole number of seconds from 0 to %lu, not '%ls'\n",
                          kMaxRunSeconds, v);
                    return 4;
                }
                options.runMilliseconds = static_cast<DWORD>(seconds * 1000);
            }
        } else {
            Print(L"error: unknown option '%ls' (see --help)\n", arg.c_str());
            return 4;
        }
    }
    return 0;
}

// The host side of the host-services record.
class Host {
public:
    explicit Host(std::wstring namespaceName) : namespaceName_(std::move(namespaceName)) {
        api_.userData = this;
        api_.getNamespaceName = &Host::GetNamespaceName;
        api_.releaseString = &Host::ReleaseString;
        api_.subscribeEvent = &Host::SubscribeEvent;
    }

    NvHosterPluginApi* api() { return &api_; }

    // Delivers event 5 to the plugin's callbacks, unless CloseEvents() was
    // called: then it does nothing.
    void DeliverNetwork(bool connected) {
        std::lock_guard<std::mutex> delivering(deliveryLock_);
        if (closed_) return;
        std::vector<Subscription> targets;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& s : subscriptions_)
                if (s.eventId == kNetworkEventId) targets.push_back(s);
        }
        Print(L"event 5: network %ls (%u handler%ls)\n", connected ? L"connected" : L"disconnected",
              static_cast<unsigned>(targets.size()), targets.size() == 1 ? L"" : L"s");
        for (const auto& s : targets) s.callback(s.context, kNetworkEventId, connected ? 1 : 0, nullptr);
    }

    // Waits for a delivery in progress and lets no later one through: after
    // this the plugin may be destroyed, whatever the input still says.
    void CloseEvents() {
        std::lock_guard<std::mutex> delivering(deliveryLock_);
        closed_ = true;
    }

private:
    struct Subscription {
        uint32_t eventId;
        NvHosterEventCallback callback;
        void* context;
    };

    static const wchar_t* __stdcall GetNamespaceName(void* userData) {
        const std::wstring& name = static_cast<Host*>(userData)->namespaceName_;
        auto* copy = new wchar_t[name.size() + 1];
        std::wmemcpy(copy, name.c_str(), name.size() + 1);
        return copy;
    }
    static void __stdcall ReleaseString(const wchar_t* text) { delete[] text; }
    static void __stdcall SubscribeEvent(void* userData, uint32_t eventId, NvHosterEventCallback callback,
                                         void* context) {
        auto* host = static_cast<Host*>(userData);
        std::lock_guard<std::mutex> guard(host->lock_);
        host->subscriptions_.push_back({eventId, callback, context});
        Print(L"subscribeEvent: event %u\n", eventId);
    }

    NvHosterPluginApi api_ = {};
    std::wstring namespaceName_;
    std::mutex lock_;  // the subscriptions
    std::vector<Subscription> subscriptions_;
    std::mutex deliveryLock_;  // held while a delivery calls the plugin
    bool closed_ = false;
};

Nv::UniqueEvent g_stopRequested;

BOOL WINAPI OnConsoleControl(DWORD) {
    ::SetEvent(g_stopRequested.get());
    return TRUE;
}

// Connected while an adapter other than loopback is up with an address.
bool MachineIsConnected() {
    ULONG size = 0;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    if (::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) return false;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, adapters, &size) != NO_ERROR) return false;
    for (auto* a = adapters; a; a = a->Next)
        if (a->OperStatus == IfOperStatusUp && a->IfType != IF_TYPE_SOFTWARE_LOOPBACK && a->FirstUnicastAddress)
            return true;
    return false;
}

struct Shared {
    Host* host;
    HANDLE stopRequested;  // one run's stop request; reset between runs
    HANDLE ending;         // set once every run is over
};

// Reads command lines from standard input. End of input is not a stop
// request, so the host can run unattended with its input closed.
DWORD WINAPI ReadCommands(void* param) {
    auto* shared = static_cast<Shared*>(param);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text == "stop") {
            ::SetEvent(shared->stopRequested);
        } else if (text == "network 1") {
            shared->host->DeliverNetwork(true);
        } else if (text == "network 0") {
            shared->host->DeliverNetwork(false);
        } else if (!text.empty()) {
            Print(L"unknown command '%hs' (use: network 1, network 0, stop)\n", text.c_str());
        }
    }
    return 0;
}

// NotifyAddrChange never fires under Wine 8.0 (Wine 10.0 signals it, as
// Windows does), so the adapters are looked at every two seconds and a
// change is reported as event 5.
DWORD WINAPI WatchNetwork(void* param) {
    auto* shared = static_cast<Shared*>(param);
    bool reported = MachineIsConnected();
    shared->host->DeliverNetwork(reported);
    while (::WaitForSingleObject(shared->ending, 2000) == WAIT_TIMEOUT) {
        const bool now = MachineIsConnected();
        if (now != reported) shared->host->DeliverNetwork(reported = now);
    }
    return 0;
}

struct MainCall {
    NvHosterPluginFunctions* table;
    int32_t result = -1;
};

DWORD WINAPI RunPluginMain(void* param) {
    auto* call = static_cast<MainCall*>(param);
    call->result = call->table->pluginMain(call->table->context, nullptr);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, options);
    if (parsed == -1) {
        Print(L"%ls", kUsage);
        return 0;
    }
    if (parsed != 0) return parsed;

    Nv::UniqueModule plugin(::LoadLibraryExW(options.pluginPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!plugin) {
        Print(L"error: cannot load the plugin '%ls' (error %lu)\n", options.pluginPath.c_str(), ::GetLastError());
        return 3;
    }
    auto create = reinterpret_cast<HosterPluginCreateContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(plugin.get(), "_HosterPluginCreateContext@8")));
    if (!create) {
        Print(L"error: '%ls' does not export _HosterPluginCreateContext@8\n", options.pluginPath.c_str());
        return 3;
    }

    g_stopRequested.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);

    Host host(options.namespaceName);
    NvHosterPluginFunctions table = {};
    create(&table, sizeof table);
    Print(L"HosterPluginCreateContext: done\n");

    const int32_t initResult = table.pluginInitialize(table.context, host.api());
    Print(L"PluginInitialize: %d\n", initResult);
    if (initResult != NvHosterPluginApiError_Success) {
        table.pluginDestroy(table.context);
        Print(L"PluginDestroy: done\n");
        return initResult;
    }

    Nv::UniqueEvent ending(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Shared shared{&host, g_stopRequested.get(), ending.get()};
    Nv::UniqueKernelHandle inputThread(::CreateThread(nullptr, 0, &ReadCommands, &shared, 0, nullptr));
    Nv::UniqueKernelHandle watchThread;
    if (options.watchNetwork) watchThread.reset(::CreateThread(nullptr, 0, &WatchNetwork, &shared, 0, nullptr));

    bool stopped = false;
    if (options.stopBeforeMain) {
        table.pluginStop(table.context);
        Print(L"PluginStop: done\n");
        stopped = true;
    }

    for (unsigned long run = 0; run < options.mainRuns; ++run) {
        MainCall mainCall{&table};
        Nv::UniqueKernelHandle mainThread(::CreateThread(nullptr, 0, &RunPluginMain, &mainCall, 0, nullptr));
        // Wait for a stop request, the run-time limit, or PluginMain ending by itself.
        const HANDLE waitFor[] = {g_stopRequested.get(), mainThread.get()};
        const DWORD woke = ::WaitForMultipleObjects(2, waitFor, FALSE, options.runMilliseconds);
        if (woke != WAIT_OBJECT_0 + 1 && !stopped) {
            table.pluginStop(table.context);
            Print(L"PluginStop: done\n");
        }
        ::WaitForSingleObject(mainThread.get(), INFINITE);
        // Re-armed before the result is shown, so that a stop request sent
        // after seeing it is the next run's.
        ::ResetEvent(g_stopRequested.get());
        stopped = false;
        Print(L"PluginMain: %d\n", mainCall.result);
    }

    ::SetEvent(ending.get());
    if (watchThread) ::WaitForSingleObject(watchThread.get(), INFINITE);
    // The input thread may go on reading; from here on its events stay here.
    host.CloseEvents();
    table.pluginDestroy(table.context);
    Print(L"PluginDestroy: done\n");
    // The input thread may still block in a read; ending the process ends it.
    std::fflush(stdout);
    ::ExitProcess(0);
}
