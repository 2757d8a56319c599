/*
 * Forwards the device-data queries to the system with their arguments unchanged and hands the
 * results straight back.
 */
#include "devicedata/device_data_platform.h"

#include "common/os_version.h"

ULONG DeviceDataPlatform::GetAdaptersAddresses(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* adapters, ULONG* size) {
    // The nullptr fills the system function's reserved parameter, which the virtual signature
    // leaves out.
    return ::GetAdaptersAddresses(family, flags, nullptr, adapters, size);
}

BOOL DeviceDataPlatform::GetComputerNameW(wchar_t* buffer, DWORD* size) { return ::GetComputerNameW(buffer, size); }

BOOL DeviceDataPlatform::GetVersionExA(OSVERSIONINFOA* info) { return ::GetVersionExA(info); }

LONG DeviceDataPlatform::RtlGetVersion(OSVERSIONINFOW* info) { return Nv::RtlGetVersion(info); }

UINT DeviceDataPlatform::GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size) {
    return ::GetSystemFirmwareTable(provider, tableId, buffer, size);
}

DeviceDataPlatform& DeviceDataPlatform::Production() {
    // Built on first use, so it is ready even for a caller that runs during static initialisation.
    static DeviceDataPlatform production;
    return production;
}
