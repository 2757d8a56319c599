#pragma once
// Manufacturer and model from the firmware: the System Information structure
// (SMBIOS type 1) of the raw SMBIOS table that GetSystemFirmwareTable('RSMB')
// returns. The table comes from the firmware, so it is read as outside
// input: every length, string number and terminator is checked against the
// bytes there are, and anything that does not fit gives "".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devicedata/device_data_platform.h"

namespace Nv::Devices {

struct SmbiosSystemStrings {
    std::string manufacturer;  // UTF-8; "" when absent
    std::string productName;
};

// The strings of the first type 1 structure of raw, which starts with the
// RawSMBIOSData header (calling method, major, minor, DMI revision, a 32-bit
// length) followed by the structures. Invalid UTF-8 becomes U+FFFD. Nothing
// outside raw is read.
SmbiosSystemStrings ReadSmbiosSystemStrings(const std::vector<uint8_t>& raw);

// The raw SMBIOS table through platform (asked for its size, then filled);
// empty when the system has none or the query fails.
std::vector<uint8_t> ReadRawSmbiosTable(DeviceDataPlatform& platform);

}  // namespace Nv::Devices
