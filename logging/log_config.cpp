/*
 * Answers where logs go, which settings apply and what rights the process has, from the registry,
 * the environment and the process's own token. The settings lookup walks registry keys from the
 * narrowest scope to the widest, and the root folder lookup walks a chain of sources until one
 * yields a full path. Token checks feed the choice of root kind, and the administrator flag also
 * decides how a named mutex is protected. The lookups report failure as an empty string, false or
 * the caller's default, so callers get no error code.
 */
#include "logging/log_config.h"

#include <sddl.h>

#include <cwctype>
#include <vector>

namespace NvZelLogging {
namespace {

// Under a component or product key this value means "not set here", so the search goes on to the
// wider key; under the base key it is taken as an ordinary value.
constexpr uint32_t kAbsent = 0xFFFFFFFF;
// "P" protects the DACL: without it the system merges the parent's inheritable
// entries in (ProgramData lets every user create and write folders there).
constexpr char kInheritableDescriptor[] = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GRGX;;;AU)";
// Without OICI the entries are not inherited by children, which suits a single object such as the
// mutex; only SYSTEM and administrators get access.
constexpr char kRestrictedDescriptor[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr wchar_t kLowIntegrityDataFolder[] = L"{A520A1A4-1780-4FF6-BD18-167343C5AF16}";

Nv::UniqueKernelHandle OpenProcessTokenForQuery() {
    Nv::UniqueKernelHandle token;
    HANDLE raw = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) token.reset(raw);
    return token;
}

// Token information of variable size; empty on failure.
std::vector<BYTE> QueryToken(HANDLE token, TOKEN_INFORMATION_CLASS infoClass) {
    // The first call is expected to fail for lack of a buffer and only reports the size needed; a
    // size still at zero means the query itself failed.
    DWORD size = 0;
    ::GetTokenInformation(token, infoClass, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, infoClass, buffer.data(), size, &size)) return {};
    return buffer;
}

std::wstring ExpandVariable(const wchar_t* text) {
    // Both counts include the terminating zero. The second can exceed the first if the variable
    // grew between the calls, and then the buffer holds no usable text.
    const DWORD needed = ::ExpandEnvironmentStringsW(text, nullptr, 0);
    if (needed == 0) return {};
    std::wstring expanded(needed, L'\0');
    const DWORD written = ::ExpandEnvironmentStringsW(text, expanded.data(), needed);
    if (written == 0 || written > needed) return {};
    expanded.resize(written - 1);  // drop the terminating zero
    return expanded;
}

// A full path: a drive letter with its root (C:\...) or a UNC or device path
// (\\server\share, \\?\C:\...). Anything else (logs, C:logs, \logs, an
// unexpanded %ProgramData%) depends on the process's current folder or drive.
bool IsAbsolutePath(const std::wstring& path) {
    if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'))
        return true;
    return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

std::wstring AbsoluteOrEmpty(std::wstring path) { return IsAbsolutePath(path) ? path : std::wstring(); }

}  // namespace

std::wstring ReadRegistryString(HKEY hive, const std::wstring& keyPath, const wchar_t* valueName, REGSAM viewFlags) {
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(hive, keyPath.c_str(), 0, KEY_QUERY_VALUE | viewFlags, key.put()) != ERROR_SUCCESS) return {};
    // A folder's path fits MAX_PATH units as a rule: one query where a size
    // query came before; a longer value is read again at its size.
    std::wstring text(MAX_PATH, L'\0');
    // On ERROR_MORE_DATA, size holds the bytes needed, rounded up to whole units for the second
    // attempt. A value that grows again in between ends the loop and gives an empty string.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        const LSTATUS status = ::RegQueryValueExW(key.get(), valueName, nullptr, &type,
                                                  reinterpret_cast<BYTE*>(text.data()), &size);
        if (status == ERROR_MORE_DATA) {
            text.assign((size + 1) / 2, L'\0');
            continue;
        }
        // REG_EXPAND_SZ text is returned as stored, with its variables unexpanded.
        if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
        // Size is in bytes and counts a stored terminator, which the registry does not guarantee:
        // "C:\Logs" with its zero is 16 bytes, so 8 units, then 7 after the pop.
        text.resize(size / 2);
        if (!text.empty() && text.back() == L'\0') text.pop_back();
        return text;
    }
    return {};
}

uint32_t ReadConfigDword(const wchar_t* valueName, const std::wstring& productName, const std::wstring& componentName,
                         uint32_t defaultValue) {
    ConfigDword setting = {valueName, defaultValue};
    ReadConfigDwords(&setting, 1, productName, componentName);
    return setting.value;
}

// Each entry's value must hold its default on entry, since a setting found nowhere is left
// untouched. Settings are resolved independently: one may come from the component key and another
// from the base key.
void ReadConfigDwords(ConfigDword* settings, size_t count, const std::wstring& productName,
                      const std::wstring& componentName) {
    const std::wstring base = kLoggingBaseKey;
    const std::wstring productKey = base + L"\\" + productName;
    const std::wstring componentKey = productKey + L"\\" + componentName;
    // Tracked apart from the values, because a default may equal a stored value and so cannot show
    // whether a setting was found.
    std::vector<bool> found(count, false);
    size_t left = count;
    for (const std::wstring* path : {&componentKey, &productKey, &base}) {
        if (left == 0) return;
        Nv::UniqueHkey key;
        // The 32-bit view is named explicitly so that 32-bit and 64-bit processes read the same
        // settings.
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, key.put()) !=
            ERROR_SUCCESS)
            continue;
        // The list holds addresses, so comparing pointers identifies the base key even if a name
        // is empty and two paths look alike.
        const bool last = path == &base;
        for (size_t i = 0; i < count; ++i) {
            if (found[i]) continue;
            DWORD type = 0;
            DWORD value = 0;
            DWORD size = sizeof value;
            if (::RegQueryValueExW(key.get(), settings[i].name, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                                   &size) != ERROR_SUCCESS ||
                type != REG_DWORD || (!last && value == kAbsent))
                continue;
            settings[i].value = value;
            found[i] = true;
            --left;
        }
    }
}

std::wstring GetRootFolder(RootKind kind) {
    // A source that is not a full path counts as absent, like an empty one.
    if (kind == RootKind::LowIntegrity)
        return AbsoluteOrEmpty(ReadRegistryString(HKEY_CURRENT_USER, kShellFoldersKey, kLowIntegrityDataFolder, 0));
    const bool machine = kind == RootKind::Machine;
    const HKEY hive = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    std::wstring root = AbsoluteOrEmpty(ReadRegistryString(hive, kLoggingBaseKey, L"RootPath", KEY_WOW64_32KEY));
    if (root.empty())
        root = AbsoluteOrEmpty(
            ReadRegistryString(hive, kShellFoldersKey, machine ? L"Common AppData" : L"Local AppData", 0));
    // An undefined variable stays in the text as %NAME%, which the full path check turns into an
    // empty result.
    if (root.empty()) root = AbsoluteOrEmpty(ExpandVariable(machine ? L"%ProgramData%" : L"%LOCALAPPDATA%"));
    return root;
}

bool IsAdministrator() {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                    0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    // A null token means the calling thread's identity, impersonated if it is impersonating. The
    // group must be enabled: an administrator running unelevated under UAC gets false.
    const BOOL checked = ::CheckTokenMembership(nullptr, administrators, &member);
    ::FreeSid(administrators);
    return checked && member;
}

bool IsLowIntegrity() {
    const Nv::UniqueKernelHandle token = OpenProcessTokenForQuery();
    if (!token) return false;
    const std::vector<BYTE> info = QueryToken(token.get(), TokenIntegrityLevel);
    if (info.size() < sizeof(TOKEN_MANDATORY_LABEL)) return false;
    PSID label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(info.data())->Label.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(label);
    if (count == 0) return false;
    // The last subauthority of the label's SID is the integrity level: S-1-16-4096 has one, at
    // index 0, and 4096 is the low level. The match is exact, so a level below low also gives
    // false.
    return *::GetSidSubAuthority(label, count - 1) == SECURITY_MANDATORY_LOW_RID;
}

std::wstring GetCurrentUserSid() {
    const Nv::UniqueKernelHandle token = OpenProcessTokenForQuery();
    if (!token) return {};
    const std::vector<BYTE> info = QueryToken(token.get(), TokenUser);
    if (info.size() < sizeof(TOKEN_USER)) return {};
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid, &text)) return {};
    // Frees the system's string on leaving; the returned wstring has been built from it by then.
    const Nv::UniqueLocal owner(text);
    return text;
}

RootKind CurrentRootKind(bool isAdmin, bool isLowIntegrity) {
    // Administrator rights are tested first, so they win when both flags are set.
    if (isAdmin) return RootKind::Machine;
    return isLowIntegrity ? RootKind::LowIntegrity : RootKind::User;
}

Nv::UniqueSecurityAttributes MakeSecurityAttributes(SecurityDescriptorChoice choice) {
    auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(
        ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(SECURITY_ATTRIBUTES)));
    if (!attributes) return {};
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->bInheritHandle = FALSE;
    const char* text = choice == SecurityDescriptorChoice::Restricted ? kRestrictedDescriptor : kInheritableDescriptor;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &descriptor, nullptr))
        attributes->lpSecurityDescriptor = descriptor;
    return Nv::UniqueSecurityAttributes(attributes);
}

Nv::UniqueMutex CreateOrOpenMutex(const wchar_t* name, bool isAdmin) {
    Nv::UniqueSecurityAttributes attributes;
    if (name && isAdmin) attributes = MakeSecurityAttributes(SecurityDescriptorChoice::Restricted);
    Nv::UniqueMutex mutex(::CreateMutexW(attributes.get(), FALSE, name));
    // CreateMutexW asks for full access even to an existing mutex, so one made by another account
    // can refuse it. Asking only for SYNCHRONIZE, enough to wait on it, may still be granted; if
    // not, the result is empty.
    if (!mutex && name && ::GetLastError() == ERROR_ACCESS_DENIED) mutex.reset(::OpenMutexW(SYNCHRONIZE, FALSE, name));
    return mutex;
}

}  // namespace NvZelLogging
