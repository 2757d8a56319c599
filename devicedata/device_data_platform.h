#pragma once
// DeviceDataPlatform: the system queries behind the device-data probes.
//
// Every operation has the contract of the Windows function of the same name;
// the base class passes each call straight through (RtlGetVersion as
// Nv::RtlGetVersion does). A test derives from it to hand the probes a
// crafted adapter list, firmware table or a failure code without touching
// the machine. Production() is one shared, stateless instance, safe to use
// from any thread.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

class DeviceDataPlatform {
public:
    virtual ~DeviceDataPlatform() = default;

    virtual ULONG GetAdaptersAddresses(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* adapters, ULONG* size);
    virtual BOOL GetComputerNameW(wchar_t* buffer, DWORD* size);
    virtual BOOL GetVersionExA(OSVERSIONINFOA* info);
    virtual LONG RtlGetVersion(OSVERSIONINFOW* info);
    virtual UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size);

    static DeviceDataPlatform& Production();
};
