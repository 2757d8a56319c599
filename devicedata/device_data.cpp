/*
 * Turns a handful of Windows queries into one JSON object of strings and string arrays.
 * Manufacturer and model share a helper that tries the registry first and the raw SMBIOS table
 * second; the OS version likewise has a second query behind its first. A probe that finds nothing
 * returns an empty string, so the builder calls the probes one after another without an error
 * branch.
 */
#include "devicedata/device_data.h"

#include <cwchar>

#include "common/os_version.h"
#include "devicedata/smbios_system_information.h"
#include "logging/nv_zel_log.h"
#include "registry/text_conversion.h"

namespace {

constexpr wchar_t kSystemInformationKey[] = L"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";

// One string of the SystemInformation key as UTF-8. That key is documented
// nowhere and absent on some systems (Wine creates none), so a missing or
// empty value is taken from the firmware's SMBIOS table instead; the Debug
// record with the registry code comes only when neither source has the text.
std::string ReadSystemInformation(Win32Registry& registry, DeviceDataPlatform& platform, const wchar_t* valueName,
                                  std::string Nv::Devices::SmbiosSystemStrings::*firmwareField, const char* tag,
                                  const wchar_t* failureFormat) {
    std::wstring text;
    int32_t error = 0;
    // The result and the text are judged separately. A stored empty string counts as a successful
    // read, so it goes on to the firmware but leaves no record if that has no text either, since
    // there is no error code to report.
    const bool read = registry.GetString(std::wstring(kSystemInformationKey), std::wstring(valueName), text, &error);
    if (read && !text.empty()) return WideToUtf8(text);
    // The member pointer picks the string to return, which lets both callers share this function.
    // The table is read and parsed anew each time, so a build where neither value has text does
    // this twice.
    std::string firmwareText = Nv::Devices::ReadSmbiosSystemStrings(Nv::Devices::ReadRawSmbiosTable(platform)).*
                               firmwareField;
    if (!read && firmwareText.empty()) NvZelLog_WriteTaggedW(NvZelLogging::Debug, tag, failureFormat, error);
    return firmwareText;
}

}  // namespace

// No probe runs here, so a derived constructor can still re-root the registry before the first
// read.
DeviceData::DeviceData(DeviceDataPlatform& calls) : registry(HKEY_LOCAL_MACHINE), platform(calls) {}

std::string DeviceData::GetComputerNameW() {
    constexpr char kTag[] = "DeviceData::GetComputerNameW";
    // 15 characters and the terminator: the longest NetBIOS name.
    wchar_t buffer[16] = {};
    DWORD size = 16;
    if (!platform.GetComputerNameW(buffer, &size)) {
        // The error code is read as an argument, before the logger runs and could change it.
        NvZelLog_WriteTaggedW(NvZelLogging::Debug, kTag, L"Failed to get computer name %u",
                              static_cast<unsigned>(::GetLastError()));
        return {};
    }
    // The length is taken from the buffer, not from size, and the search stops at 16, so a name
    // that fills every element without a terminator is still read within bounds.
    return WideToUtf8(std::wstring_view(buffer, ::wcsnlen(buffer, 16)));
}

std::string DeviceData::GetManufacturer() {
    constexpr char kTag[] = "DeviceData::GetManufacturer";
    return ReadSystemInformation(registry, platform, L"SystemManufacturer",
                                 &Nv::Devices::SmbiosSystemStrings::manufacturer, kTag,
                                 L"Failed to get manufacturer : %d");
}

std::string DeviceData::GetModelName() {
    constexpr char kTag[] = "DeviceData::GetModelName";
    return ReadSystemInformation(registry, platform, L"SystemProductName",
                                 &Nv::Devices::SmbiosSystemStrings::productName, kTag,
                                 L"Failed to get model name : %d");
}

std::string DeviceData::GetOsName() { return "Windows"; }

std::string DeviceData::GetOsVersion() {
    constexpr char kTag[] = "DeviceData::GetOsVersion";
    // The true version first: GetVersionExA answers 6.2.9200 on Windows 8.1
    // and later unless the host's executable is manifested for them.
    OSVERSIONINFOW trueVersion = {};
    trueVersion.dwOSVersionInfoSize = sizeof(trueVersion);
    // Zero is the success status; any other one leads to the older query below without a record.
    if (platform.RtlGetVersion(&trueVersion) == 0)
        return Nv::FormatOsVersion(trueVersion.dwMajorVersion, trueVersion.dwMinorVersion, trueVersion.dwBuildNumber);

    // The size field tells the function which layout it was given: five 4-byte fields and 128
    // characters make 148 bytes.
    static_assert(sizeof(OSVERSIONINFOA) == 148);
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!platform.GetVersionExA(&info)) {
        NvZelLog_WriteTaggedW(NvZelLogging::Debug, kTag, L"Failed to get OS version %u",
                              static_cast<unsigned>(::GetLastError()));
        return {};
    }
    return Nv::FormatOsVersion(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::vector<std::string> DeviceData::GetCapabilities() {
    return {"content_filtering", "banking_protection", "bedtime", "safe_search", "usage_limits"};
}

nlohmann::json DeviceData::BuildDocument() {
    nlohmann::json document = nlohmann::json::object();
    document["nv_hostname"] = GetComputerNameW();
    document["nv_manufacturer"] = GetManufacturer();
    document["nv_model"] = GetModelName();
    document["nv_os"] = GetOsName();
    document["nv_os_version"] = GetOsVersion();
    std::set<std::string> macAddresses;
    // This call also fills macAddresses, so it has to come before the set is stored. The set makes
    // that array sorted and free of duplicates.
    const std::vector<std::string> ipAddresses = GetNetworkInfo(macAddresses);
    document["ip_addresses"] = ipAddresses;
    document["mac_addresses"] = macAddresses;
    document["capabilities"] = GetCapabilities();
    return document;
}

namespace Nv::Devices {

std::string SerializeDocument(const nlohmann::json& document, int indent) {
    return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Nv::Devices
