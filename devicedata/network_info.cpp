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

// The first call's buffer. Asking for the size first is "strongly
// discouraged" by the GetAdaptersAddresses page, which recommends a 15 KB
// working buffer (its example: 15000 bytes): one call on a typical machine.
constexpr size_t kFirstBufferBytes = 15000;

// The records of a failed query: the query answers for both families, so
// each family's record is written, IPv4's first.
void LogQueryFailure(const wchar_t* format, ULONG result) {
    constexpr char kTag[] = "DeviceData::GetNetworkInfo";
    for (const int family : {AF_INET, AF_INET6})
        NvZelLog_WriteTaggedW(NvZelLogging::Warning, kTag, format, family, static_cast<unsigned long>(result));
}

// The probe reads no field of a record beyond OperStatus; the buffer always
// holds that much, so a success that wrote nothing reads as no adapter.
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

// One query for both families into the buffer kept from the last build
// (15 KB at first), so a build normally costs one call, and a list that
// outgrows the buffer, or changes between two calls, is asked for again with
// the size the system gives rather than lost.
std::vector<std::string> DeviceData::GetNetworkInfo(std::set<std::string>& macAddresses) {
    const auto capacity = [this] { return static_cast<ULONG>(adapterBuffer.size() * sizeof(ULONGLONG)); };
    const auto adapters = [this] { return reinterpret_cast<IP_ADAPTER_ADDRESSES*>(adapterBuffer.data()); };
    // ULONGLONG elements: the records hold 64-bit fields and must be aligned
    // for them. A buffer the system did not fill must not show the last
    // build's records.
    const auto prepare = [this](size_t bytes) {
        adapterBuffer.assign((bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG), 0);
    };
    prepare(std::max(kFirstBufferBytes, static_cast<size_t>(capacity())));
    ULONG size = capacity();
    ULONG result = platform.GetAdaptersAddresses(AF_UNSPEC, kAdapterQueryFlags, adapters(), &size);
    if (result != ERROR_BUFFER_OVERFLOW && result != NO_ERROR) {
        LogQueryFailure(L"Failed to get adapter address for family %d. Error %lu", result);
        return {};
    }
    for (int call = 1; result == ERROR_BUFFER_OVERFLOW && call < kAdapterQueryCalls; ++call) {
        prepare(std::max(size, capacity()));
        size = capacity();
        result = platform.GetAdaptersAddresses(AF_UNSPEC, kAdapterQueryFlags, adapters(), &size);
    }
    if (result != NO_ERROR) {
        LogQueryFailure(L"Failed to get adapter address (step 2) for family %d. Error %lu", result);
        return {};
    }

    // The document lists every IPv4 address before every IPv6 one; anything
    // that is not IPv6 keeps its place among the IPv4 texts.
    std::vector<std::string> ipAddresses;
    std::vector<std::string> ipv6Addresses;
    static_assert(kFirstBufferBytes >= kAdapterFieldsRead);
    for (const IP_ADAPTER_ADDRESSES* adapter = adapters(); adapter != nullptr; adapter = adapter->Next) {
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
