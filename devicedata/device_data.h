#pragma once
// DeviceData: the facts the Kivo service keeps about this device, gathered
// into the device document that every upload sends.
//
// BuildDocument() asks every probe afresh, in a fixed order, on the calling
// thread, and always returns the complete eight-member object; a failed probe
// contributes "" or an empty array and logs why. No fact is cached between
// builds, so two builds on an unchanged machine compare equal.
//
// The probes are virtual so a derived class can replace any of them. The
// system calls they make go through the DeviceDataPlatform given at
// construction (which must outlive the object); manufacturer and model are
// read through `registry`, rooted at HKEY_LOCAL_MACHINE in the process's own
// view. A derived class may re-root it (SetRootKey) to read another key.
//
// Threads: no lock is taken; one build at a time per object. The object
// keeps the adapter query's buffer between builds.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "devicedata/device_data_platform.h"
#include "registry/win32_registry.h"

class DeviceData {
public:
    explicit DeviceData(DeviceDataPlatform& calls = DeviceDataPlatform::Production());
    virtual ~DeviceData() = default;
    DeviceData(const DeviceData&) = delete;
    DeviceData& operator=(const DeviceData&) = delete;

    // NetBIOS computer name (at most 15 characters), UTF-8; "" on failure.
    virtual std::string GetComputerNameW();
    // SystemManufacturer / SystemProductName of the SystemInformation key,
    // UTF-8 as stored (not expanded); where the value is missing or empty,
    // the manufacturer / product name of the firmware's SMBIOS System
    // Information structure; "" when neither has it.
    virtual std::string GetManufacturer();
    virtual std::string GetModelName();
    // Always "Windows".
    virtual std::string GetOsName();
    // "major.minor.build" as unsigned decimals, the true version
    // (RtlGetVersion) whatever the host's manifest, else GetVersionExA's
    // answer; "" on failure.
    virtual std::string GetOsVersion();
    // IP addresses of the adapters that are up and not loopback: every IPv4
    // address, then every IPv6 address, in the system's order. Each such
    // adapter's hardware address (lower-case, hyphenated) goes into
    // macAddresses, "" for an adapter without one. One adapter query for
    // both families, retried a few times while the list grows under it.
    virtual std::vector<std::string> GetNetworkInfo(std::set<std::string>& macAddresses);
    // The five capabilities, always the same, in the same order.
    virtual std::vector<std::string> GetCapabilities();

    // The device document; never fails, never throws for a failed query.
    nlohmann::json BuildDocument();

protected:
    Win32Registry registry;

private:
    DeviceDataPlatform& platform;
    // The adapter query's buffer, kept between builds and grown when the list
    // outgrows it; 8-byte elements for the records' alignment.
    std::vector<ULONGLONG> adapterBuffer;
};

namespace Nv::Devices {

// The hardware address of adapter as two lower-case hex digits per byte,
// joined by '-'; "" for a null adapter or a zero length. A length beyond the
// record's 8-byte field is read as 8 bytes.
std::string FormatMacAddress(const IP_ADAPTER_ADDRESSES* adapter);

// The compact serialisation of a device document, exactly as it is uploaded:
// members in key order, no blanks, non-ASCII text as raw UTF-8. Invalid UTF-8
// in a string (only a derived probe could put it there) is written as U+FFFD
// instead of throwing. indent >= 0 gives the indented form for people.
std::string SerializeDocument(const nlohmann::json& document, int indent = -1);

}  // namespace Nv::Devices
