// The peer of the plugin's start-up figure (PluginInitialize to its first
// POST): the platform calls the plugin makes on that way, each made once by
// the shortest path, in the plugin's order:
//   - the logging settings (LogMaxSizeKB, DebugOutputLogging, LogLevel) at
//     their three levels, each key opened once, and the log root (RootPath,
//     then Shell Folders' "Common AppData");
//   - three LoadLibraryExW of minimal DLLs (KIVO_BENCH_MINIMAL_DLLS: full
//     paths, ';'-separated), each path read from the namespace's DelayLoad
//     key first, as the plugin's search reads it, between two marks for a
//     trace (as registration_post_bench marks the stand-ins' loading);
//   - the product's Config and Version;
//   - the device facts: computer name, version, the SystemInformation key,
//     the raw SMBIOS table, one GetAdaptersAddresses into a 15 KB buffer;
//   - WinHttpOpen, WinHttpConnect and WinHttpOpenRequest of the first POST.
// Then it prints START_PEER_MS (the time so far) and MINIMAL_LOAD_MS (the
// three loads alone) and sends the POST, so that
// a trace of the platform's requests ends at the same place as the plugin's:
// the POST's socket.
//
// With --with-log it also writes the plugin's log lines of that way (the
// file KIVO_BENCH_LOG_LINES, read before the clock starts) as a log under a
// lock shared with other processes must: after the log root, one named mutex
// and one file (KIVO_BENCH_LOG_FILE) made, then per line a wait for the
// mutex, a seek to the end, one WriteFile and the release. An empty line goes
// out with the line after it, as the plugin writes its start line.
//
//   registration_start_peer.exe [--with-log]     (KIVO_BENCH_URL, KIVO_BENCH_NAMESPACE)

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "registration/kivo_bench_helpers.h"

using kivo_bench::BenchMark;
using kivo_bench::Environment;
using kivo_bench::NowMs;

namespace {

// The named values of one key, the key opened once; missing ones are skipped.
void ReadValues(HKEY root, const std::wstring& path, std::initializer_list<const wchar_t*> names) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
    for (const wchar_t* name : names) {
        BYTE data[1024];
        DWORD size = sizeof(data);
        RegQueryValueExW(key, name, nullptr, nullptr, data, &size);
    }
    RegCloseKey(key);
}

// The lines of a file with their CR LF, an empty line joined to the next.
std::vector<std::string> ReadLines(const std::wstring& path) {
    std::vector<std::string> lines;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) text.append(chunk, read);
    CloseHandle(file);
    std::string pending;
    for (size_t from = 0, end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
        pending.append(text, from, end + 2 - from);
        if (end == from) continue;
        lines.push_back(pending);
        pending.clear();
    }
    return lines;
}

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE || status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
        SetEvent(reinterpret_cast<HANDLE>(context));
}

}  // namespace

int main(int argc, char** argv) {
    const bool withLog = argc > 1 && std::string(argv[1]) == "--with-log";
    const std::vector<std::string> logLines = withLog ? ReadLines(Environment(L"KIVO_BENCH_LOG_LINES"))
                                                      : std::vector<std::string>();
    const std::wstring logFile = Environment(L"KIVO_BENCH_LOG_FILE");
    if (withLog && (logLines.empty() || logFile.empty())) {
        std::printf("--with-log needs KIVO_BENCH_LOG_LINES (not empty) and KIVO_BENCH_LOG_FILE\n");
        return 2;
    }
    const std::wstring url = Environment(L"KIVO_BENCH_URL");
    const std::wstring namespaceName = Environment(L"KIVO_BENCH_NAMESPACE");
    const std::wstring libraries = Environment(L"KIVO_BENCH_MINIMAL_DLLS") + L";";
    if (url.empty() || namespaceName.empty()) {
        std::printf("KIVO_BENCH_URL and KIVO_BENCH_NAMESPACE must be set\n");
        return 2;
    }
    const double start = NowMs();

    const std::wstring logging = L"SOFTWARE\\Norvesk\\ZEL\\Logging";
    for (const std::wstring& level :
         {logging + L"\\Tessaline\\tessaline_kivo_plugin", logging + L"\\Tessaline", logging})
        ReadValues(HKEY_LOCAL_MACHINE, level, {L"LogMaxSizeKB", L"DebugOutputLogging", L"LogLevel"});
    ReadValues(HKEY_LOCAL_MACHINE, logging, {L"RootPath"});
    ReadValues(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
               {L"Common AppData"});
    if (withLog) {
        // Named after the file, as the plugin names its lock; both stay open
        // to the end, as the plugin's do.
        std::wstring suffix = logFile;
        std::replace(suffix.begin(), suffix.end(), L'\\', L'_');
        const std::wstring mutexName = L"Global\\KivoBenchPeerLog_" + suffix;
        HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
        HANDLE file = CreateFileW(logFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!mutex || file == INVALID_HANDLE_VALUE) {
            std::printf("cannot make the log's mutex and file\n");
            return 1;
        }
        for (const std::string& line : logLines) {
            if (WaitForSingleObject(mutex, 500) != WAIT_OBJECT_0) continue;
            SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END);
            DWORD written = 0;
            WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            ReleaseMutex(mutex);
        }
    }

    const std::wstring product = L"SOFTWARE\\Norvesk\\KR\\" + namespaceName;
    ReadValues(HKEY_LOCAL_MACHINE, product + L"\\ZEL\\DelayLoad",
               {L"nv_zel_client_auth_32.dll", L"zel_proxy_resolver_32.dll", L"nv_customization_32.dll"});
    BenchMark(L"KivoBenchMarkLoadsBegin");
    const double loadStart = NowMs();
    int loaded = 0;
    for (size_t from = 0, to; (to = libraries.find(L';', from)) != std::wstring::npos; from = to + 1) {
        if (to > from && LoadLibraryExW(libraries.substr(from, to - from).c_str(), nullptr,
                                        LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR))
            ++loaded;
    }
    if (loaded != 3) {
        std::printf("cannot load the three minimal libraries\n");
        return 1;
    }
    const double loadMs = NowMs() - loadStart;
    BenchMark(L"KivoBenchMarkLoadsEnd");
    ReadValues(HKEY_LOCAL_MACHINE, product + L"\\Tessaline", {L"Config", L"Version"});

    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD nameSize = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(name, &nameSize);
    using RtlGetVersionEntry = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (auto entry =
            reinterpret_cast<RtlGetVersionEntry>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")))
        entry(&version);
    ReadValues(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
               {L"SystemManufacturer", L"SystemProductName"});
    const DWORD rsmb = (DWORD{'R'} << 24) | (DWORD{'S'} << 16) | (DWORD{'M'} << 8) | DWORD{'B'};
    std::vector<BYTE> firmware(GetSystemFirmwareTable(rsmb, 0, nullptr, 0));
    if (!firmware.empty()) GetSystemFirmwareTable(rsmb, 0, firmware.data(), static_cast<DWORD>(firmware.size()));
    std::vector<ULONGLONG> adapters(15000 / sizeof(ULONGLONG));
    ULONG size = 15000;
    GetAdaptersAddresses(AF_UNSPEC,
                         GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                             GAA_FLAG_SKIP_FRIENDLY_NAME,
                         nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(adapters.data()), &size);

    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    wchar_t host[256] = {}, path[2048] = {};
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2048;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
        std::printf("bad KIVO_BENCH_URL\n");
        return 2;
    }
    HINTERNET session = WinHttpOpen(L"Tessaline-peer", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    HINTERNET connection = session ? WinHttpConnect(session, host, parts.nPort, 0) : nullptr;
    HINTERNET request = connection ? WinHttpOpenRequest(connection, L"POST", path, nullptr, WINHTTP_NO_REFERER,
                                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)
                                   : nullptr;
    HANDLE sent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!request || !sent) {
        std::printf("request set-up failed\n");
        return 1;
    }
    WinHttpSetStatusCallback(request, OnStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
    const double ready = NowMs();
    std::printf("START_PEER_MS %.3f\nMINIMAL_LOAD_MS %.3f\n", ready - start, loadMs);
    std::fflush(stdout);

    static const char body[] = "{}";
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(sent);
    const bool started = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, const_cast<char*>(body), 2, 2,
                                            context);
    const bool done = started && WaitForSingleObject(sent, 20000) == WAIT_OBJECT_0;
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    return done ? 0 : 1;
}
