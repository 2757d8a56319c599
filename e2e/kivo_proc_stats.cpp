// kivo-proc-stats.exe PID [SAMPLES [INTERVAL_MS]]
// Prints "STATS <private bytes> <handle count>" for a process, SAMPLES times
// INTERVAL_MS apart, as Windows reports them. Wine (8.0 and 10.0) answers
// GetProcessMemoryInfo and GetProcessHandleCount for another process with
// zeros, so the system process list (which the server fills) is asked too.
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

using QuerySystemInformation = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// FromProcessList lays this over raw bytes, so order and width of the fields must stay as they
// are, even for fields nobody reads. Pointer-sized members make the offsets follow the bitness of
// the build.
struct ProcessEntry {  // the start of SYSTEM_PROCESS_INFORMATION
    ULONG NextEntryOffset;
    ULONG NumberOfThreads;
    LARGE_INTEGER Reserved[3];
    LARGE_INTEGER CreateTime, UserTime, KernelTime;
    UNICODE_STRING ImageName;
    LONG BasePriority;
    HANDLE UniqueProcessId;
    HANDLE InheritedFromUniqueProcessId;
    ULONG HandleCount;
    ULONG SessionId;
    ULONG_PTR PageDirectoryBase;
    SIZE_T PeakVirtualSize, VirtualSize;
    ULONG PageFaultCount;
    SIZE_T PeakWorkingSetSize, WorkingSetSize, QuotaPeakPagedPoolUsage, QuotaPagedPoolUsage, QuotaPeakNonPagedPoolUsage,
        QuotaNonPagedPoolUsage, PagefileUsage, PeakPagefileUsage, PrivatePageCount;
};

// Writes the two results only when pid is found; on false they keep the caller's values.
bool FromProcessList(DWORD pid, unsigned long& privateBytes, unsigned long& handles) {
    // Looked up once, on the first call, and kept for later samples.
    static auto query = reinterpret_cast<QuerySystemInformation>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
    if (!query) return false;
    std::vector<unsigned char> buffer(1 << 20);
    ULONG needed = 0;
    // The list has to fit into the 1 MiB buffer; a status other than 0 counts as no answer.
    if (query(5 /* SystemProcessInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed) != 0)
        return false;
    for (size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const ProcessEntry*>(buffer.data() + offset);
        if (reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId) == pid) {
            handles = entry->HandleCount;
            privateBytes = static_cast<unsigned long>(entry->PrivatePageCount ? entry->PrivatePageCount
                                                                              : entry->PagefileUsage);
            return true;
        }
        // Entries vary in length and are chained by distance from the current entry, hence the
        // addition below. A distance of 0 marks the last one.
        if (!entry->NextEntryOffset) return false;
        offset += entry->NextEntryOffset;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kivo-proc-stats.exe PID [SAMPLES [INTERVAL_MS]]\n");
        return 2;
    }
    // Base 0 also takes hexadecimal, so 0x1F4 and 500 name the same process; the other two
    // arguments are decimal.
    const DWORD pid = wcstoul(argv[1], nullptr, 0);
    const long samples = argc > 2 ? wcstol(argv[2], nullptr, 10) : 1;
    const DWORD interval = argc > 3 ? wcstoul(argv[3], nullptr, 10) : 0;
    // Held open over the whole run: the exit code stays readable after the process ends, and its
    // PID is not given to another process meanwhile.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process) {
        std::printf("ERROR OpenProcess %lu\n", GetLastError());
        return 1;
    }
    for (long i = 0; i < samples; ++i) {
        // Waits between samples only, so 3 samples take two intervals.
        if (i) Sleep(interval);
        DWORD code = 0;
        // An exit ends the sampling early but still counts as success, with exit code 0 for this
        // tool.
        if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
            std::printf("EXITED %lu\n", code);
            break;
        }
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        DWORD handleCount = 0;
        unsigned long privateBytes = 0, handles = 0;
        // The extended structure is passed under its base type; the size argument tells the call
        // that PrivateUsage is there to be filled.
        if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
            privateBytes = static_cast<unsigned long>(counters.PrivateUsage);
        if (GetProcessHandleCount(process, &handleCount)) handles = handleCount;
        unsigned long listedBytes = 0, listedHandles = 0;
        // The list is asked when either figure is 0, and replaces just that one. With 5000000
        // bytes and 0 handles, the bytes stay and the handle count comes from the list.
        if ((!privateBytes || !handles) && FromProcessList(pid, listedBytes, listedHandles)) {
            if (!privateBytes) privateBytes = listedBytes;
            if (!handles) handles = listedHandles;
        }
        std::printf("STATS %lu %lu\n", privateBytes, handles);
        // Output to a pipe is buffered, so without the flush a reader would get the samples late.
        std::fflush(stdout);
    }
    CloseHandle(process);
    return 0;
}
