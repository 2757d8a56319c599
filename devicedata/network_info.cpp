// The network probe: IP and hardware addresses of the active adapters.

#include "devicedata/device_data.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "logging/nv_zel_log.h"

namespace {

// 0x1E: anycast, multicast and DNS-server lists skipped, prefixes included.
// The friendly name is still filled in (skipping it is 0x20); it is never read.
constexpr ULONG kAdapterQueryFlags =
    GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_PREFIX;
static_assert(kAdapterQueryFlags == 0x1E);

// The probe reads no field of a record beyond OperStatus; a filled buffer
// smaller than that holds no adapter.
constexpr size_t kAdapterFieldsRead = offsetof(IP_ADAPTER_ADDRESSES, OperStatus) + sizeof(IF_OPER_STATUS);

// inet_ntop into a zeroed buffer of Capacity characters and the terminator;
// "" after a Warning record when the conversion fails.
template <size_t Capacity>
std::string AddressText(int family, const void* address, const wchar_t* failureFormat) {
    char text[Capacity + 1] = {};
    if (::inet_ntop(family, address, text, Capacity) == nullptr) {
        NvZelLog_WriteTaggedW(LOG_WARNING, "`anonymous-namespace'::GetIpAddress", failureFormat, ::WSAGetLastError());
        return {};
    }
    return text;
}

// The text form of one unicast address; "" for another family, or for an
// address record too short for its family (nothing past it is read).
std::string GetIpAddress(const SOCKET_ADDRESS& address) {
    if (address.lpSockaddr == nullptr || address.iSockaddrLength < static_cast<INT>(sizeof(ADDRESS_FAMILY)))
        return {};
    const auto length = static_cast<size_t>(address.iSockaddrLength);
    switch (address.lpSockaddr->sa_family) {
    case AF_INET:
        if (length < sizeof(sockaddr_in)) return {};
        return AddressText<INET_ADDRSTRLEN>(AF_INET, &reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr,
                                            L"ntop failed for IP4 with %d");
    case AF_INET6:
        if (length < sizeof(sockaddr_in6)) return {};
        return AddressText<INET6_ADDRSTRLEN>(AF_INET6,
                                             &reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr)->sin6_addr,
                                             L"ntop failed for IP6 with %d");
    default:
        return {};
    }
}

}  // namespace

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

std::vector<std::string> DeviceData::GetNetworkInfo(std::set<std::string>& macAddresses) {
    std::vector<std::string> ipAddresses;
    for (const ULONG family : {ULONG{AF_INET}, ULONG{AF_INET6}}) {
        ULONG size = 0;
        ULONG result = platform.GetAdaptersAddresses(family, kAdapterQueryFlags, nullptr, &size);
        if (result != ERROR_BUFFER_OVERFLOW) {
            NvZelLog_WriteTaggedW(LOG_WARNING, "DeviceData::GetNetworkInfo",
                                  L"Failed to get adapter address for family %d. Error %lu", static_cast<int>(family),
                                  static_cast<unsigned long>(result));
            continue;
        }
        // ULONGLONG elements: the records hold 64-bit fields and must be
        // aligned for them. Zero-filled, exactly the size the system asked for.
        const size_t elements = (size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG);
        std::unique_ptr<ULONGLONG[]> buffer(new ULONGLONG[elements]());
        auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
        const ULONG capacity = size;
        result = platform.GetAdaptersAddresses(family, kAdapterQueryFlags, adapters, &size);
        if (result != NO_ERROR) {
            NvZelLog_WriteTaggedW(LOG_WARNING, "DeviceData::GetNetworkInfo",
                                  L"Failed to get adapter address (step 2) for family %d. Error %lu",
                                  static_cast<int>(family), static_cast<unsigned long>(result));
            continue;
        }
        const IP_ADAPTER_ADDRESSES* first = capacity >= kAdapterFieldsRead ? adapters : nullptr;
        for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next) {
            if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
            for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
                 unicast = unicast->Next)
                ipAddresses.push_back(GetIpAddress(unicast->Address));
            macAddresses.insert(FormatMacAddress(adapter));
        }
    }
    return ipAddresses;
}
