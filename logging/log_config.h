#pragma once
// Logging configuration: settings read from the registry with the raw Windows
// calls, the checks of the process identity that decide where a process logs
// and how it protects what it creates, and the cross-process file lock.
// No function keeps state; all may be called from any thread.

#include "common/unique_handle.h"

#include <cstdint>
#include <string>

namespace NvZelLogging {

// HKEY_LOCAL_MACHINE (settings) or the hive of the process kind (RootPath),
// always in the 32-bit view.
inline constexpr wchar_t kLoggingBaseKey[] = L"SOFTWARE\\Norvesk\\ZEL\\Logging";
inline constexpr wchar_t kShellFoldersKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

enum class RootKind : int { Machine = 0, User = 1, LowIntegrity = 2 };

// The DWORD setting valueName from, first hit winning: base\product\component
// and base\product (0xFFFFFFFF there counts as absent), then base with
// defaultValue as the default.
uint32_t ReadConfigDword(const wchar_t* valueName, const std::wstring& productName, const std::wstring& componentName,
                         uint32_t defaultValue);

// One setting of ReadConfigDwords: value holds the default on the way in.
struct ConfigDword {
    const wchar_t* name;
    uint32_t value;
};
// Each of the settings as ReadConfigDword reads it, with each key opened
// once for all of them; a key is not opened once every setting has its hit.
void ReadConfigDwords(ConfigDword* settings, size_t count, const std::wstring& productName,
                      const std::wstring& componentName);

// One REG_SZ or REG_EXPAND_SZ value taken literally (no expansion); empty when
// absent, of another type or unreadable.
std::wstring ReadRegistryString(HKEY hive, const std::wstring& keyPath, const wchar_t* valueName, REGSAM viewFlags);

// The root of the log tree for a kind of process; may be empty.
std::wstring GetRootFolder(RootKind kind);

// Enabled membership in BUILTIN\Administrators of the thread's (impersonation
// or process) token; false on any failure.
bool IsAdministrator();
// The process token's integrity level is Low (0x1000); false on any failure.
bool IsLowIntegrity();
// The process user's SID in string form ("S-1-5-18"); empty on failure.
std::wstring GetCurrentUserSid();

// The kind this process logs as: Machine for administrators, LowIntegrity for
// other Low-integrity processes, User otherwise.
RootKind CurrentRootKind(bool isAdmin, bool isLowIntegrity);

enum class SecurityDescriptorChoice {
    Inheritable,  // SYSTEM and Administrators full, Authenticated Users read/execute, inherited
    Restricted,   // SYSTEM and Administrators only, not inherited
};

// A non-inheritable attribute record on the process heap; its descriptor is
// null (default security) when the conversion fails. Null only when the heap
// is exhausted.
Nv::UniqueSecurityAttributes MakeSecurityAttributes(SecurityDescriptorChoice choice);

// The file lock: created not owned (restricted descriptor when named and
// isAdmin), or opened with synchronize access when an existing named one
// denies creation. name may be null for an unnamed mutex. Empty on failure.
Nv::UniqueMutex CreateOrOpenMutex(const wchar_t* name, bool isAdmin);

}  // namespace NvZelLogging
