// Test helper: exercises the lazy binding in a fresh process, because which
// libraries are bound is process-wide state that never goes back.
//
//   delayload_probe.exe RESULT_FILE STEP...
//
// Steps, run in order, each appending one line to RESULT_FILE:
//   init:NAMESPACE:LIBRARY  InitializeDelayLoadedLibrary with the initialisation entry of
//                           LIBRARY (client_auth, proxy_resolver, customization); NAMESPACE
//                           "-" passes null.   -> "init LIBRARY code=N name=NAME"
//   customize:NAMESPACE     Open, GetBool and Close as the plugin makes them
//                           -> "customize open=N handle=set|null getbool=N value=true|false"
//   race:NAMESPACE          two threads make their first NvCustomization_Open at once
//                           -> "race open=N,N"
//   unbound                 entries of libraries that cannot be bound
//   module:FILE             -> "module FILE=PATH" ("" when not loaded)
//   references:FILE         FreeLibrary until FILE is unloaded -> "references FILE=N"

#include "common/product.h"
#include "common/unique_handle.h"
#include "delayload/client_auth_api.h"
#include "delayload/customization_api.h"
#include "delayload/delay_load.h"
#include "delayload/proxy_resolver_api.h"
#include "registry/text_conversion.h"

#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

using Nv::kCustomizationKey;
using Nv::kCustomizationScope;

// A step without a colon passes npos, and npos + 1 wraps to 0, so the whole step comes back
// instead of substr throwing.
std::wstring After(const std::wstring& step, size_t colon) { return step.substr(colon + 1); }

// An unknown name gives null, which InitializeDelayLoadedLibrary answers with code 3 and an empty
// name, so a misspelt step shows in the result line.
DelayLoadInitializer InitializerOf(const std::wstring& library) {
    if (library == L"client_auth") return ZelClientAuth_DelayLoadInitialize;
    if (library == L"proxy_resolver") return ZelProxyResolver_DelayLoadInitialize;
    if (library == L"customization") return NvCustomization_Initialize;
    return nullptr;
}

std::string Init(const std::wstring& namespaceName, const std::wstring& library) {
    DelayLoadError error{};
    const int32_t code = InitializeDelayLoadedLibrary(namespaceName == L"-" ? nullptr : namespaceName.c_str(),
                                                      InitializerOf(library), &error);
    // The returned code and the one in the record must agree. The suffix makes a mismatch break
    // the tests' exact line comparison.
    return "init " + WideToUtf8(library) + " code=" + std::to_string(code) + " name=" + error.libraryName +
           (error.code == code ? "" : " record-differs");
}

std::string Customize(const std::wstring& namespaceName) {
    NvCustomizationHandle handle = nullptr;
    const int32_t open = NvCustomization_Open(namespaceName.c_str(), kCustomizationScope, &handle);
    bool enabled = false;
    // Runs even when Open failed: handle is then still null, for which GetBool answers non-zero
    // and leaves enabled false.
    const int32_t getBool = NvCustomization_GetBool(handle, kCustomizationKey, &enabled);
    if (handle != nullptr) NvCustomization_Close(handle);
    return "customize open=" + std::to_string(open) + " handle=" + (handle != nullptr ? "set" : "null") +
           " getbool=" + std::to_string(getBool) + " value=" + (enabled ? "true" : "false");
}

// Races the binding only if no earlier step in this process has called a customization entry. The
// namespace argument goes to Open alone; the library search uses the one set by the last init
// step.
std::string Race(const std::wstring& namespaceName) {
    // Manual reset (TRUE), so that one SetEvent releases both waiters. An auto-reset event would
    // let one thread through and leave the other join waiting forever.
    const Nv::UniqueEvent startEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE start = startEvent.get();
    // -100 marks a slot its thread never wrote. It differs from 0 and from
    // kDelayLoadEntryUnavailable (-1).
    int32_t results[2] = {-100, -100};
    // Captures by reference, so startEvent, results and namespaceName must outlive the threads;
    // the joins ensure that. Each thread writes only its own slot, so no lock is needed.
    auto racer = [&](int index) {
        ::WaitForSingleObject(start, INFINITE);
        NvCustomizationHandle handle = nullptr;
        results[index] = NvCustomization_Open(namespaceName.c_str(), kCustomizationScope, &handle);
        if (handle != nullptr) NvCustomization_Close(handle);
    };
    std::thread first(racer, 0);
    std::thread second(racer, 1);
    ::Sleep(50);  // both threads waiting on the event, so they start together
    ::SetEvent(start);
    first.join();
    second.join();
    return "race open=" + std::to_string(results[0]) + "," + std::to_string(results[1]);
}

// Needs a process in which none of the libraries can be found. Out-parameters start with
// recognisable values, so that a forwarder writing to them is noticed.
std::string Unbound() {
    ZelClientAuthServiceInfo info{sizeof info, nullptr, 0, nullptr, 0, nullptr, 0};
    const int32_t serviceInfo = ZelClientAuth_GetApiServiceInfo(L"ns", Nv::kClientAuthAccount, Nv::kClientAuthSdk,
                                                                Nv::kClientAuthService, &info);
    // Given the -1 of the unbound call above, this must still yield a text, although the library
    // that would supply it is not there.
    const wchar_t* text = ZelClientAuth_ErrorAsString(serviceInfo);
    // The value 1 is only a marker to compare with afterwards and is never dereferenced here.
    NvCustomizationHandle handle = reinterpret_cast<NvCustomizationHandle>(1);
    const int32_t open = NvCustomization_Open(L"ns", kCustomizationScope, &handle);
    // Starts as true because a forwarder that stored a default false would go unnoticed otherwise.
    bool value = true;
    const int32_t getBool = NvCustomization_GetBool(nullptr, kCustomizationKey, &value);
    const ZelProxyResolverSession session = ZelProxyResolver_OpenSession(L"ns");
    const wchar_t* proxy = L"untouched";
    const int32_t getProxy = ZelProxyResolver_GetProxy(session, &proxy);
    return "unbound serviceinfo=" + std::to_string(serviceInfo) +
           " errortext=" + (text != nullptr && *text != L'\0' ? "set" : "missing") + " open=" + std::to_string(open) +
           " handle=" + (handle == reinterpret_cast<NvCustomizationHandle>(1) ? "untouched" : "changed") +
           " getbool=" + std::to_string(getBool) + " value=" + (value ? "untouched" : "changed") +
           " session=" + (session == nullptr ? "null" : "set") + " getproxy=" + std::to_string(getProxy) +
           " proxy=" + (proxy != nullptr && std::wstring(proxy) == L"untouched" ? "untouched" : "changed");
}

std::string Module(const std::wstring& file) {
    wchar_t path[MAX_PATH] = {};
    // GetModuleHandleW adds no reference, so this step does not disturb a later references count.
    HMODULE module = ::GetModuleHandleW(file.c_str());
    const DWORD length = module != nullptr ? ::GetModuleFileNameW(module, path, MAX_PATH) : 0;
    return "module " + WideToUtf8(file) + "=" + WideToUtf8(std::wstring(path, length));
}

// Leaves the library unloaded while its forwarders may still hold addresses into it, so no later
// step may call that library's entries.
std::string References(const std::wstring& file) {
    int references = 0;
    // With one reference held, the first lookup finds the module, FreeLibrary unloads it, and the
    // second lookup returns null: the answer is 1. The limit of 16 ends the loop for a module that
    // never unloads, so 16 means 16 or more.
    for (HMODULE module; references < 16 && (module = ::GetModuleHandleW(file.c_str())) != nullptr; ++references)
        ::FreeLibrary(module);
    return "references " + WideToUtf8(file) + "=" + std::to_string(references);
}

std::string Run(const std::wstring& step) {
    const size_t colon = step.find(L':');
    // Without a colon, substr(0, npos) is the whole step, which is how "unbound" matches.
    const std::wstring command = step.substr(0, colon);
    if (command == L"init") {
        const std::wstring rest = After(step, colon);
        // The namespace ends at the next colon and so cannot contain one. In "init::client_auth"
        // the rest is ":client_auth" and second is 0, which gives an empty namespace and the
        // library client_auth.
        const size_t second = rest.find(L':');
        return Init(rest.substr(0, second), rest.substr(second + 1));
    }
    if (command == L"customize") return Customize(After(step, colon));
    if (command == L"race") return Race(After(step, colon));
    if (command == L"unbound") return Unbound();
    if (command == L"module") return Module(After(step, colon));
    if (command == L"references") return References(After(step, colon));
    return "unknown step " + WideToUtf8(step);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    // CommandLineToArgvW returns a single block that is released with LocalFree; argv stays usable
    // until this owner goes out of scope.
    const Nv::UniqueLocal arguments(argv);
    if (argv == nullptr || argc < 2) return 2;
    // Appends, so a caller wanting only this run's lines must pass a new file name. Binary mode
    // keeps the line ends as a bare "\n".
    std::ofstream result(argv[1], std::ios::binary | std::ios::app);
    // Flushed after each step, so the lines of finished steps survive if a later one crashes the
    // process.
    for (int i = 2; i < argc; ++i) result << Run(argv[i]) << "\n" << std::flush;
    return 0;
}
