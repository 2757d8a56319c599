// The network probe: IP and hardware addresses of the active adapters.

#include "devicedata/device_data.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "logging/nv_zel_log.h"

using Nv::Devices::FormatMacAddress;

namespace {

// Anycast, multicast and DNS-server lists and the friendly name are skipped:
// the probe reads none of them. Prefixes are not asked for either
// (GAA_FLAG_INCLUDE_PREFIX): they are never read, and Debian 13's Wine 10
// fails the whole IPv6 query with them on some routing tables.
constexpr ULONG kAdapterQueryFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                                     GAA_FLAG_SKIP_FRIENDLY_NAME;
static_assert(kAdapterQueryFlags == 0x2E);

// Calls of one adapter query at most: the first, and a retry with the size
// the system asked for each time the list grew in between.
constexpr int kAdapterQueryCalls = 4;

// The probe reads no field of a record beyond OperStatus; a filled buffer
// smaller than that holds no adapter.
constexpr size_t kAdapterFieldsRead = offsetof(IP_ADAPTER_ADDRESSES, OperStatus) + sizeof(IF_OPER_STATUS);

// inet_ntop into a zeroed buffer of Capacity characters and the terminator;
// "" after a Warning record when the conversion fails.
template <size_t Capacity>
std::string AddressText(int family, const void* address, const wchar_t* failureFormat) {
    // Records carry the name of the probe that asked for the address.
    constexpr char kTag[] = "`anonymous-namespace'::GetIpAddress";
    char text[Capacity + 1] = {};
    if (::inet_ntop(family, address, text, Capacity) == nullptr) {
        NvZelLog_WriteTaggedW(NvZelLogging::Warning, kTag, failureFormat, ::WSAGetLastError());
        return {};
    }
    return text;
}

// The text form of one unicast address; "" for another family, or for an
// address record too short for its family (nothing past it is read).
std::string GetIpAddress(const SOCKET_ADDRESS& address) {
    if (address.lpSockaddr == nullptr || address.iSockaddrLength < static_cast<INT>(sizeof(ADDRESS_FAMILY))) return {};
    const auto length = static_cast<size_t>(address.iSockaddrLength);
    switch (address.lpSockaddr->sa_family) {
        case AF_INET:
            if (length < sizeof(sockaddr_in)) return {};
            return AddressText<INET_ADDRSTRLEN>(AF_INET,
                                                &reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr,
                                                L"ntop failed for IP4 with %d");
        case AF_INET6:
            if (length < sizeof(sockaddr_in6)) return {};
            return AddressText<INET6_ADDRSTRLEN>(AF_INET6,
                                                 &reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr)->sin6_addr,
                                                 L"ntop failed for IP6 with %d");
        default: return {};
    }
}

bool IsIpv6(const SOCKET_ADDRESS& address) {
    return address.lpSockaddr != nullptr && address.iSockaddrLength >= static_cast<INT>(sizeof(ADDRESS_FAMILY)) &&
           address.lpSockaddr->sa_family == AF_INET6;
}

}  // namespace

namespace Nv::Devices {

std::string FormatMacAddress(const IP_ADAPTER_ADDRESSES* adapter) {
    if (adapter == nullptr || adapter->PhysicalAddressLength == 0) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    const ULONG length = std::min<ULONG>(adapter->PhysicalAddressLength, sizeof(adapter->PhysicalAddress));
    std::string text;
    text.reserve(3 * length);
    for (ULONG i = 0; i < length; ++i) {
        const BYTE byte = adapter->PhysicalAddress[i];
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
        text += '-';
    }
    text.pop_back();
    return text;
}

}  // namespace Nv::Devices

// One query for both families into the buffer kept from the last build, so
// a build normally costs one call and a list that changes between sizing and
// filling is asked for again rather than lost.
std::vector<std::string> DeviceData::GetNetworkInfo(std::set<std::string>& macAddresses) {
    constexpr char kTag[] = "DeviceData::GetNetworkInfo";
    const auto capacity = [this] { return static_cast<ULONG>(adapterBuffer.size() * sizeof(ULONGLONG)); };
    const auto adapters = [this] {
        return adapterBuffer.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(adapterBuffer.data());
    };
    // A buffer the system did not fill must not show the last build's records.
    std::fill(adapterBuffer.begin(), adapterBuffer.end(), 0);
    ULONG size = capacity();
    ULONG result = platform.GetAdaptersAddresses(AF_UNSPEC, kAdapterQueryFlags, adapters(), &size);
    // Without a buffer only ERROR_BUFFER_OVERFLOW tells how much to allocate.
    if ((result != ERROR_BUFFER_OVERFLOW && result != NO_ERROR) || (result == NO_ERROR && adapterBuffer.empty())) {
        NvZelLog_WriteTaggedW(NvZelLogging::Warning, kTag, L"Failed to get adapter address for family %d. Error %lu",
                              static_cast<int>(AF_UNSPEC), static_cast<unsigned long>(result));
        return {};
    }
    for (int call = 1; result == ERROR_BUFFER_OVERFLOW && call < kAdapterQueryCalls; ++call) {
        // ULONGLONG elements: the records hold 64-bit fields and must be
        // aligned for them.
        adapterBuffer.assign((std::max(size, capacity()) + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
        size = capacity();
        result = platform.GetAdaptersAddresses(AF_UNSPEC, kAdapterQueryFlags, adapters(), &size);
    }
    if (result != NO_ERROR) {
        NvZelLog_WriteTaggedW(NvZelLogging::Warning, kTag,
                              L"Failed to get adapter address (step 2) for family %d. Error %lu",
                              static_cast<int>(AF_UNSPEC), static_cast<unsigned long>(result));
        return {};
    }

    // The document lists every IPv4 address before every IPv6 one; anything
    // that is not IPv6 keeps its place among the IPv4 texts.
    std::vector<std::string> ipAddresses;
    std::vector<std::string> ipv6Addresses;
    const IP_ADAPTER_ADDRESSES* first = capacity() >= kAdapterFieldsRead ? adapters() : nullptr;
    for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            auto& list = IsIpv6(unicast->Address) ? ipv6Addresses : ipAddresses;
            list.push_back(GetIpAddress(unicast->Address));
        }
        macAddresses.insert(FormatMacAddress(adapter));
    }
    ipAddresses.insert(ipAddresses.end(), std::make_move_iterator(ipv6Addresses.begin()),
                       std::make_move_iterator(ipv6Addresses.end()));
    return ipAddresses;
}
