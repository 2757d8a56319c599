// devicedata_bench: time per BuildDocument() against its limit, the same
// system queries made directly in a loop (four adapter queries, computer
// name, version, two registry values). Rounds of both alternate so that a
// change in the machine's load hits both sides alike.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "devicedata/device_data.h"

namespace {

constexpr wchar_t kSystemInformationKey[] = L"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";

volatile size_t sink;  // keeps the work observable

void DirectQueries() {
    for (const ULONG family : {ULONG{AF_INET}, ULONG{AF_INET6}}) {
        ULONG size = 0;
        if (::GetAdaptersAddresses(family, 0x1E, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) continue;
        std::vector<ULONGLONG> buffer((size + 7) / 8);
        auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        if (::GetAdaptersAddresses(family, 0x1E, nullptr, adapters, &size) == NO_ERROR)
            for (auto* a = adapters; a; a = a->Next) sink = sink + a->PhysicalAddressLength;
    }
    wchar_t name[16] = {};
    DWORD nameSize = 16;
    ::GetComputerNameW(name, &nameSize);
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    ::GetVersionExA(&version);
    for (const wchar_t* value : {L"SystemManufacturer", L"SystemProductName"}) {
        wchar_t text[256];
        DWORD bytes = sizeof(text);
        ::RegGetValueW(HKEY_LOCAL_MACHINE, kSystemInformationKey, value, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, text,
                       &bytes);
        sink = sink + bytes;
    }
    sink = sink + nameSize + version.dwBuildNumber;
}

void BuildOnce() {
    DeviceData data;
    sink = sink + data.BuildDocument().size();
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
    return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds per call of work over calls calls.
template <typename Work>
double TimePerCall(Work work, int calls, LARGE_INTEGER frequency) {
    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    for (int i = 0; i < calls; ++i) work();
    ::QueryPerformanceCounter(&end);
    return Seconds(start, end, frequency) / calls;
}

}  // namespace

int main() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);

    // Warm up both paths (first adapter query loads the IP helper state).
    for (int i = 0; i < 5; ++i) {
        DirectQueries();
        BuildOnce();
    }
    // Calls per round: enough for about 100 ms of the direct path.
    const double probe = TimePerCall(DirectQueries, 10, frequency);
    const int calls = std::max(10, static_cast<int>(0.1 / std::max(probe, 1e-7)));

    std::vector<double> direct, built;
    for (int round = 0; round < 10; ++round) {
        direct.push_back(TimePerCall(DirectQueries, calls, frequency));
        built.push_back(TimePerCall(BuildOnce, calls, frequency));
    }
    // The median of the rounds: one disturbed round does not move it.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double limitUs = median(direct) * 1e6;
    const double buildUs = median(built) * 1e6;
    std::printf("BENCH|build_document_time|%.1f|us|direct_system_queries|%.1f|%.3f|<= 1.2\n", buildUs, limitUs,
                buildUs / limitUs);
    return 0;
}
