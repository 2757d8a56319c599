#include "devicedata/smbios_system_information.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "registry/text_conversion.h"

namespace Nv::Devices {
namespace {

// 'RSMB' as GetSystemFirmwareTable takes it: the first letter in the high byte.
constexpr DWORD kRawSmbiosProvider = (DWORD{'R'} << 24) | (DWORD{'S'} << 16) | (DWORD{'M'} << 8) | DWORD{'B'};

// RawSMBIOSData: four bytes, then the table's length as a 32-bit value.
constexpr size_t kRawHeaderSize = 8;
constexpr size_t kLengthOffset = 4;

// Every structure: type, length of its formatted area (header included), handle.
constexpr size_t kStructureHeaderSize = 4;
constexpr uint8_t kSystemInformationType = 1;
constexpr uint8_t kEndOfTableType = 127;
constexpr size_t kManufacturerOffset = 4;  // both string numbers since SMBIOS 2.0
constexpr size_t kProductNameOffset = 5;

// The number-th (from 1) string of set, the bytes of one string set up to
// and including its last string's NUL; "" for 0 or a number beyond the set.
std::string StringOfSet(std::string_view set, uint8_t number) {
    if (number == 0) return {};
    size_t start = 0;
    for (uint8_t index = 1; start < set.size(); ++index) {
        const size_t terminator = set.find('\0', start);
        if (terminator == std::string_view::npos || terminator == start) return {};
        if (index == number) {
            // Firmware text is ASCII or UTF-8; whatever else is there must not
            // reach the document as invalid UTF-8.
            return WideToUtf8(Utf8ToWide(set.substr(start, terminator - start)));
        }
        start = terminator + 1;
    }
    return {};
}

}  // namespace

SmbiosSystemStrings ReadSmbiosSystemStrings(const std::vector<uint8_t>& raw) {
    if (raw.size() < kRawHeaderSize) return {};
    uint32_t declared = 0;
    std::memcpy(&declared, raw.data() + kLengthOffset, sizeof(declared));
    // Structures as far as the declared length, and never past the bytes there are.
    const std::string_view table(reinterpret_cast<const char*>(raw.data()) + kRawHeaderSize,
                                 std::min<size_t>(declared, raw.size() - kRawHeaderSize));

    size_t position = 0;
    while (table.size() - position >= kStructureHeaderSize) {
        const auto type = static_cast<uint8_t>(table[position]);
        const auto length = static_cast<uint8_t>(table[position + 1]);
        if (length < kStructureHeaderSize || length > table.size() - position) return {};
        // The string set after the formatted area ends with two NULs (only
        // those two when it holds no string).
        const size_t strings = position + length;
        const size_t setEnd = table.find(std::string_view("\0\0", 2), strings);
        if (setEnd == std::string_view::npos) return {};
        if (type == kSystemInformationType) {
            const auto field = [&](size_t offset) {
                return offset < length ? static_cast<uint8_t>(table[position + offset]) : uint8_t{0};
            };
            const std::string_view set = table.substr(strings, setEnd + 1 - strings);
            return {StringOfSet(set, field(kManufacturerOffset)), StringOfSet(set, field(kProductNameOffset))};
        }
        if (type == kEndOfTableType) return {};
        position = setEnd + 2;
    }
    return {};
}

std::vector<uint8_t> ReadRawSmbiosTable(DeviceDataPlatform& platform) {
    const UINT size = platform.GetSystemFirmwareTable(kRawSmbiosProvider, 0, nullptr, 0);
    if (size == 0) return {};
    std::vector<uint8_t> table(size);
    const UINT written = platform.GetSystemFirmwareTable(kRawSmbiosProvider, 0, table.data(), size);
    // 0 is a failure; more than size means the table grew in between.
    if (written == 0 || written > size) return {};
    table.resize(written);
    return table;
}

}  // namespace Nv::Devices
