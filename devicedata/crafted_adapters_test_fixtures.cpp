/*
 * Answers the Windows queries for network adapters and for the SMBIOS firmware table from
 * descriptions held in memory, and logs each call. An adapter query returns either a result forced
 * for that call number or a real linked list, which Answer sizes with a dry run of Layout and then
 * writes with a second run. The firmware query hands out the bytes in firmwareTable, a format that
 * CraftedSmbiosTable can compose, including lengths that contradict the content.
 */
#include "devicedata/crafted_adapters_test_fixtures.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Rounds up to a multiple of 8, so 9 becomes 16 and 8 stays 8. It keeps every structure in the
// buffer aligned for its pointers and 64-bit members.
constexpr ULONG Align8(ULONG n) { return (n + 7) & ~ULONG{7}; }

// Room for any socket address the crafted lists hold.
constexpr ULONG kSockaddrRoom = Align8(sizeof(SOCKADDR_STORAGE));

}  // namespace

// With a null buffer it only adds up sizes; otherwise it writes at the same offsets. Every advance
// of offset must happen in both modes, or the reported size no longer fits what is written. The
// buffer must be zeroed beforehand, since the last Next pointers and an empty address list are
// never written.
ULONG CraftedPlatform::Layout(ULONG family, uint8_t* buffer) const {
    ULONG offset = 0;
    IP_ADAPTER_ADDRESSES* previousAdapter = nullptr;
    for (const CraftedAdapter& crafted : adapters) {
        auto* adapter = buffer ? reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer + offset) : nullptr;
        offset += Align8(sizeof(IP_ADAPTER_ADDRESSES));
        if (adapter) {
            adapter->Length = sizeof(IP_ADAPTER_ADDRESSES);
            adapter->OperStatus = crafted.status;
            adapter->IfType = crafted.type;
            // Copies at most what the fixed array holds, while the length below may claim more or
            // less than was copied.
            std::memcpy(adapter->PhysicalAddress, crafted.mac.data(),
                        std::min(crafted.mac.size(), sizeof(adapter->PhysicalAddress)));
            adapter->PhysicalAddressLength = crafted.macLength.value_or(static_cast<ULONG>(crafted.mac.size()));
            if (previousAdapter) previousAdapter->Next = adapter;
            previousAdapter = adapter;
        }
        std::vector<CraftedAddress> listed;
        // Any family other than AF_INET and AF_INET6, such as AF_UNSPEC, lists both kinds, IPv6
        // first.
        if (family != AF_INET) listed = crafted.ipv6;
        if (family != AF_INET6) listed.insert(listed.end(), crafted.ipv4.begin(), crafted.ipv4.end());
        IP_ADAPTER_UNICAST_ADDRESS* previousUnicast = nullptr;
        for (const CraftedAddress& address : listed) {
            auto* unicast = buffer ? reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(buffer + offset) : nullptr;
            offset += Align8(sizeof(IP_ADAPTER_UNICAST_ADDRESS));
            auto* sockaddrBytes = buffer ? buffer + offset : nullptr;
            offset += kSockaddrRoom;
            // The sizing run stops here, after both advances, so a bad address text throws only
            // when the list is written.
            if (!unicast) continue;
            unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            INT length = sizeof(sockaddr);
            if (address.family == AF_INET) {
                auto* ipv4 = reinterpret_cast<sockaddr_in*>(sockaddrBytes);
                ipv4->sin_family = AF_INET;
                if (::inet_pton(AF_INET, address.text.c_str(), &ipv4->sin_addr) != 1)
                    throw std::invalid_argument("bad IPv4 text " + address.text);
                length = sizeof(sockaddr_in);
            } else if (address.family == AF_INET6) {
                auto* ipv6 = reinterpret_cast<sockaddr_in6*>(sockaddrBytes);
                ipv6->sin6_family = AF_INET6;
                ipv6->sin6_scope_id = address.scopeId;
                if (::inet_pton(AF_INET6, address.text.c_str(), &ipv6->sin6_addr) != 1)
                    throw std::invalid_argument("bad IPv6 text " + address.text);
                length = sizeof(sockaddr_in6);
            } else {
                // Only the family is set for other kinds; the remaining bytes stay zero and the
                // length stays that of a plain sockaddr.
                reinterpret_cast<sockaddr*>(sockaddrBytes)->sa_family = address.family;
            }
            // The room for the socket address is counted even when the pointer is left null, so
            // sizes do not depend on this choice.
            unicast->Address.lpSockaddr = address.nullSockaddr ? nullptr : reinterpret_cast<sockaddr*>(sockaddrBytes);
            unicast->Address.iSockaddrLength = address.length.value_or(length);
            if (previousUnicast)
                previousUnicast->Next = unicast;
            else
                adapter->FirstUnicastAddress = unicast;
            previousUnicast = unicast;
        }
    }
    return offset;
}

ULONG CraftedPlatform::RequiredSize(ULONG family) const { return Layout(family, nullptr); }

ULONG CraftedPlatform::GetAdaptersAddresses(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    // Checked before Answer clears the buffer, as the result would otherwise say nothing about the
    // caller. A non-null buffer must really have *size bytes.
    const bool zero = buffer && std::all_of(bytes, bytes + *size, [](uint8_t b) { return b == 0; });
    // Logged before answering, because Answer may overwrite *size.
    calls.push_back({family, flags, buffer != nullptr, *size, zero});
    // Keys count calls from 0. A forced result leaves buffer and *size as the caller passed them.
    const auto forced = forcedResult.find(calls.size() - 1);
    const ULONG result = forced != forcedResult.end() ? forced->second : Answer(family, buffer, size);
    // Runs once the answer is complete, so a hook that adds an adapter after call 0 makes the size
    // just reported too small for call 1.
    if (afterCall) afterCall(calls.size() - 1);
    return result;
}

ULONG CraftedPlatform::Answer(ULONG family, IP_ADAPTER_ADDRESSES* buffer, ULONG* size) {
    if (adapters.empty()) return ERROR_NO_DATA;
    const ULONG required = RequiredSize(family);
    if (buffer == nullptr || *size < required) {
        *size = required;
        return ERROR_BUFFER_OVERFLOW;
    }
    // Clears the whole buffer, which Layout depends on to end its lists.
    std::memset(buffer, 0, *size);
    Layout(family, reinterpret_cast<uint8_t*>(buffer));
    return NO_ERROR;
}

// The first two field bytes are 1-based numbers into strings, with 0 for none. The length is left
// to be computed: 4 header bytes plus 4 fields gives 8.
CraftedStructure CraftedSystemInformation(uint8_t manufacturer, uint8_t product, std::vector<std::string> strings) {
    return {1, {manufacturer, product, 0, 0}, std::move(strings), std::nullopt};
}

std::vector<uint8_t> CraftedSmbiosTable(const std::vector<CraftedStructure>& structures,
                                        std::optional<uint32_t> declared) {
    std::vector<uint8_t> table;
    for (const CraftedStructure& s : structures) {
        table.push_back(s.type);
        // Covers the header and fields but not the strings. A preset value overrides it, even a
        // wrong one.
        table.push_back(s.length.value_or(static_cast<uint8_t>(4 + s.fields.size())));
        table.push_back(0x34);  // handle
        table.push_back(0x12);
        table.insert(table.end(), s.fields.begin(), s.fields.end());
        for (const std::string& text : s.strings) {
            // An empty text adds only its NUL, which a reader takes as the end of the set, hiding
            // the strings after it.
            table.insert(table.end(), text.begin(), text.end());
            table.push_back(0);
        }
        if (s.strings.empty()) table.push_back(0);  // an empty set is two NULs
        // Closes the set: the single string "AB" is stored as 41 42 00 00.
        table.push_back(0);
    }
    const uint32_t length = declared.value_or(static_cast<uint32_t>(table.size()));
    // Calling method, SMBIOS 3.4, DMI revision, then the length, little-endian.
    std::vector<uint8_t> raw = {0, 3, 4, 0};
    // Lowest byte first: a length of 300 (0x12C) becomes 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) raw.push_back(static_cast<uint8_t>(length >> shift));
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

// GetSystemFirmwareTable's contract: the size needed without a buffer or with
// a short one, the bytes written otherwise, 0 with the last error on failure.
UINT CraftedPlatform::GetSystemFirmwareTable(DWORD provider, DWORD tableId, void* buffer, DWORD size) {
    firmwareCalls.push_back({provider, tableId, buffer != nullptr, size});
    if (firmwareTable.empty()) {
        ::SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    const auto needed = static_cast<UINT>(firmwareTable.size());
    if (buffer == nullptr || size < needed) return needed;
    // Returns the preset answer without copying, so the caller's buffer keeps its old content.
    if (firmwareFillingAnswer) return *firmwareFillingAnswer;
    std::memcpy(buffer, firmwareTable.data(), needed);
    return needed;
}
