#pragma once
// A crafted machine for the probes: adapters described in a few fields, laid
// out by CraftedPlatform::GetAdaptersAddresses as real IP_ADAPTER_ADDRESSES
// records, unicast records and socket addresses, all inside the caller's
// buffer, exactly as the system does it. A query for AF_UNSPEC lists each
// adapter's IPv6 addresses before its IPv4 ones, so a probe that does not
// sort them by family shows it. Its raw SMBIOS firmware table is the bytes
// given (none by default, so no test reads the machine's own).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devicedata/device_data_platform.h"

struct CraftedAddress {
    ADDRESS_FAMILY family = AF_INET;
    std::string text;           // parsed with inet_pton for AF_INET / AF_INET6
    ULONG scopeId = 0;          // IPv6 zone index, never part of the text
    std::optional<INT> length;  // iSockaddrLength; default: the family's size
    bool nullSockaddr = false;  // lpSockaddr left null
};

struct CraftedAdapter {
    IF_OPER_STATUS status = IfOperStatusUp;
    IFTYPE type = IF_TYPE_ETHERNET_CSMACD;
    std::vector<uint8_t> mac;          // up to 8 bytes are stored
    std::optional<ULONG> macLength;    // PhysicalAddressLength; default mac.size()
    std::vector<CraftedAddress> ipv4;  // listed for AF_INET and AF_UNSPEC
    std::vector<CraftedAddress> ipv6;  // listed for AF_INET6 and AF_UNSPEC
};

struct AdapterCall {
    ULONG family;
    ULONG flags;
    bool withBuffer;
    ULONG size;          // *size on entry
    bool bufferWasZero;  // every byte of the buffer was 0 on entry
};

// One structure of a crafted SMBIOS table: its formatted area after the
// 4-byte header, and its string set.
struct CraftedStructure {
    uint8_t type;
    std::vector<uint8_t> fields;  // from offset 4
    std::vector<std::string> strings;
    std::optional<uint8_t> length;  // the header's length byte; default 4 + fields
};

// A System Information structure (type 1) with the two string numbers.
CraftedStructure CraftedSystemInformation(uint8_t manufacturer, uint8_t product, std::vector<std::string> strings);

// A RawSMBIOSData block: the 8-byte header whose length is declared (default:
// the structures' size), then the structures.
std::vector<uint8_t> CraftedSmbiosTable(const std::vector<CraftedStructure>& structures,
                                        std::optional<uint32_t> declared = {});

struct FirmwareCall {
    DWORD provider;
    DWORD tableId;
    bool withBuffer;
    DWORD size;
};

class CraftedPlatform : public DeviceDataPlatform {
public:
    std::vector<CraftedAdapter> adapters;
    std::map<size_t, ULONG> forcedResult;  // call index (0: the first) -> its forced result
    std::vector<AdapterCall> calls;
    // Runs after each call has given its answer (index into calls): the
    // machine may change between two calls, as a real one can.
    std::function<void(size_t call)> afterCall;

    std::vector<uint8_t> firmwareTable;         // no table when empty
    std::optional<UINT> firmwareFillingAnswer;  // forced result of a call with a buffer large enough
    std::vector<FirmwareCall> firmwareCalls;

    ULONG GetAdaptersAddresses(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) override;
    UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size) override;

    // Bytes the records of one query take.
    ULONG RequiredSize(ULONG family) const;

private:
    ULONG Answer(ULONG family, IP_ADAPTER_ADDRESSES* buffer, ULONG* size);
    ULONG Layout(ULONG family, uint8_t* buffer) const;
};
