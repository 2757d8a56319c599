// devicedata_bench: time per BuildDocument() against two peers run side by
// side: one adapter query of both families by the shortest path (a buffer
// sized once, one call, the records walked), and every system query a build
// makes, made directly (the adapter query, computer name, ntdll's
// RtlGetVersion, two registry values and, where either has no text, as on
// Wine, the raw SMBIOS table once). Rounds of the three alternate so that a change in the
// machine's load hits all alike; each figure is the median of the rounds, and
// the target column gives the range of the per-round ratios.
// The collector is kept across builds, as the agent keeps its own.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "devicedata/device_data.h"

namespace {

constexpr wchar_t kSystemInformationKey[] = L"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";
constexpr ULONG kAdapterQueryFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                                     GAA_FLAG_SKIP_FRIENDLY_NAME;
constexpr int kRounds = 9;

volatile size_t sink;  // keeps the work observable

// One GetAdaptersAddresses(AF_UNSPEC) into a buffer that only grows.
void AdapterQuery() {
    static std::vector<ULONGLONG> buffer;
    for (;;) {
        ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
        auto* adapters = buffer.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        const ULONG result = ::GetAdaptersAddresses(AF_UNSPEC, kAdapterQueryFlags, nullptr, adapters, &size);
        if (result == ERROR_BUFFER_OVERFLOW) {
            buffer.assign((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
            continue;
        }
        if (result == NO_ERROR)
            for (auto* a = adapters; a; a = a->Next) sink = sink + a->PhysicalAddressLength;
        return;
    }
}

void DirectQueries() {
    AdapterQuery();
    wchar_t name[16] = {};
    DWORD nameSize = 16;
    ::GetComputerNameW(name, &nameSize);
    // Looked up at each call, as the collector does.
    using RtlGetVersionEntry = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (const auto entry =
            reinterpret_cast<RtlGetVersionEntry>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")))
        entry(&version);
    bool withoutText = false;
    for (const wchar_t* value : {L"SystemManufacturer", L"SystemProductName"}) {
        wchar_t text[256];
        DWORD bytes = sizeof(text);
        if (::RegGetValueW(HKEY_LOCAL_MACHINE, kSystemInformationKey, value, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr,
                           text, &bytes) != ERROR_SUCCESS ||
            bytes <= sizeof(wchar_t))
            withoutText = true;
        sink = sink + bytes;
    }
    if (withoutText) {
        const DWORD rsmb = (DWORD{'R'} << 24) | (DWORD{'S'} << 16) | (DWORD{'M'} << 8) | DWORD{'B'};
        std::vector<BYTE> table(::GetSystemFirmwareTable(rsmb, 0, nullptr, 0));
        if (!table.empty())
            sink = sink + ::GetSystemFirmwareTable(rsmb, 0, table.data(), static_cast<DWORD>(table.size()));
    }
    sink = sink + nameSize + version.dwBuildNumber;
}

DeviceData& Collector() {
    static DeviceData data;
    return data;
}

void BuildOnce() { sink = sink + Collector().BuildDocument().size(); }

// Seconds per call of work over calls calls.
template <typename Work>
double TimePerCall(Work work, int calls) {
    LARGE_INTEGER frequency, start, end;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    for (int i = 0; i < calls; ++i) work();
    ::QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart) / calls;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];  // an odd count of rounds
}

void PrintRow(const char* figure, const std::vector<double>& built, const char* peer,
              const std::vector<double>& peerTimes, const char* target) {
    std::vector<double> ratios;
    for (size_t i = 0; i < built.size(); ++i) ratios.push_back(built[i] / peerTimes[i]);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const double buildUs = Median(built) * 1e6;
    const double peerUs = Median(peerTimes) * 1e6;
    std::printf("BENCH|%s|%.1f|us|%s|%.1f|%.3f|%s (per-round ratio %.3f to %.3f, %d rounds)\n", figure, buildUs, peer,
                peerUs, buildUs / peerUs, target, *low, *high, static_cast<int>(built.size()));
}

}  // namespace

int main() {
    // Warm up every path (the first adapter query loads the IP helper state,
    // the first build sizes the collector's buffer).
    for (int i = 0; i < 5; ++i) {
        AdapterQuery();
        DirectQueries();
        BuildOnce();
    }
    // Calls per round: enough for about 250 ms of the direct path.
    const double probe = TimePerCall(DirectQueries, 5);
    const int calls = std::max(5, static_cast<int>(0.25 / std::max(probe, 1e-7)));

    std::vector<double> adapterOnly, direct, built;
    for (int round = 0; round < kRounds; ++round) {
        adapterOnly.push_back(TimePerCall(AdapterQuery, calls));
        built.push_back(TimePerCall(BuildOnce, calls));
        direct.push_back(TimePerCall(DirectQueries, calls));
    }
    PrintRow("build_document_time", built, "one adapter query of both families", adapterOnly, "<= 1.2");
    PrintRow("build_document_time", built, "direct_system_queries", direct, "<= 1.2");
    return 0;
}
