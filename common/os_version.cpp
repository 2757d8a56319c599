/*
 * Gets the Windows version from ntdll, falls back to the documented call when that fails, and
 * formats whichever answer came back.
 */
#include "common/os_version.h"

#include <cstdio>

namespace Nv {

LONG RtlGetVersion(OSVERSIONINFOW* info) {
    constexpr LONG kStatusProcedureNotFound = static_cast<LONG>(0xC000007A);
    using RtlGetVersionEntry = LONG(WINAPI*)(OSVERSIONINFOW*);
    // This takes no reference on the module, so there is nothing to free.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto entry = ntdll ? reinterpret_cast<RtlGetVersionEntry>(::GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    return entry ? entry(info) : kStatusProcedureNotFound;
}

std::string FormatOsVersion(DWORD major, DWORD minor, DWORD build) {
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%lu.%lu.%lu", static_cast<unsigned long>(major),
                  static_cast<unsigned long>(minor), static_cast<unsigned long>(build));
    return text;
}

std::string OsVersionText() {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (RtlGetVersion(&info) != 0) {
        // Start again from a zeroed record, so nothing the failed call may have written remains.
        // The size must be set again, since GetVersionExW uses it to recognise the structure.
        info = {};
        info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        if (!::GetVersionExW(&info)) return {};
#pragma GCC diagnostic pop
    }
    return FormatOsVersion(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

}  // namespace Nv
