/*
 * Builds a dotted version string from values under one HKLM key, read through two small typed
 * helpers. The build number is required; the numeric major and minor pair is preferred, with the
 * older text value as the fallback. Failures surface as an empty string, never as an exception.
 */
#include "testsupport/registry_os_version.h"

#include <windows.h>

#include "common/unique_handle.h"

namespace testsupport {
namespace {

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

bool ReadDword(HKEY key, const wchar_t* name, DWORD& value) {
    DWORD size = sizeof(value);
    return ::RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS;
}

std::string ReadText(HKEY key, const wchar_t* name) {
    // Room for 63 characters and the zero; a longer value fails the call and reads as "".
    wchar_t text[64] = {};
    DWORD size = sizeof(text);
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) return {};
    std::string ascii;
    for (const wchar_t* c = text; *c; ++c) ascii += static_cast<char>(*c);
    return ascii;
}

}  // namespace

std::string RegistryOsVersion() {
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS)
        return {};
    const std::string build = ReadText(key.get(), L"CurrentBuildNumber");
    if (build.empty()) return {};
    DWORD major = 0;
    DWORD minor = 0;
    // Both numbers must be readable, giving for example "10.0.19045"; if either is missing, the
    // text form is used, as in "6.1" + "." + "7601".
    if (ReadDword(key.get(), L"CurrentMajorVersionNumber", major) &&
        ReadDword(key.get(), L"CurrentMinorVersionNumber", minor))
        return std::to_string(major) + "." + std::to_string(minor) + "." + build;
    const std::string version = ReadText(key.get(), L"CurrentVersion");
    return version.empty() ? std::string() : version + "." + build;
}

}  // namespace testsupport
