// kivo-proc-stats.exe PID [SAMPLES [INTERVAL_MS]]
// Prints "STATS <private bytes> <handle count>" for a process, SAMPLES times
// INTERVAL_MS apart, as Windows itself reports them, so that the soak test reads
// the host's figures from inside the prefix rather than from the Wine process.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>


int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kivo-proc-stats.exe PID [SAMPLES [INTERVAL_MS]]\n");
        return 2;
    }
    const DWORD pid = wcstoul(argv[1], nullptr, 0);
    const long samples = argc > 2 ? wcstol(argv[2], nullptr, 10) : 1;
    const DWORD interval = argc > 3 ? wcstoul(argv[3], nullptr, 10) : 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process) {
        std::printf("ERROR OpenProcess %lu\n", GetLastError());
        return 1;
    }
    int result = 0;
    for (long i = 0; i < samples; ++i) {
        if (i) Sleep(interval);
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        DWORD handles = 0;
        if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters) ||
            !GetProcessHandleCount(process, &handles)) {
            std::printf("ERROR query %lu\n", GetLastError());
            result = 1;
            break;
        }
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
            std::printf("EXITED %lu\n", code);
            break;
        }
        std::printf("STATS %lu %lu\n", static_cast<unsigned long>(counters.PrivateUsage), handles);
        std::fflush(stdout);
    }
    CloseHandle(process);
    return result;
}
