#pragma once
// Where companion library files come from. Only HKEY_LOCAL_MACHINE locations
// and the system directory are searched, in this order:
//   1. SOFTWARE\Norvesk\KR\<namespace>\ZEL\DelayLoad      (namespace not empty)
//   2. SOFTWARE\Norvesk\ZEL\Delay loading\<number>         (namespace "default" 100,
//                                                           "mq_default" 1400, "vkx_default" 1500)
//   3. SOFTWARE\Norvesk\ZEL\Delay loading\<number>         (namespace "default" and library
//                                                           tlapi32.dll / tlapi64.dll: 1400)
//   4. <system directory>\<library>
// In each key the value named like the library file holds the path. A path
// that is not a full path (drive-absolute "C:\..." or UNC "\\...") is skipped,
// so the application folder, the current folder and PATH never take part; a
// path that does not load does not end the search either.

#include <windows.h>

#include <string>

namespace Nv {

// The platform calls behind the search. Only Windows 7 and Vista without
// KB2533623 lack the LOAD_LIBRARY_SEARCH_* flags, and no test platform is one,
// so a test passes its own table to take that branch.
struct CompanionLoaderPlatform {
    // Whether LoadLibraryExW takes the LOAD_LIBRARY_SEARCH_* flags: kernel32
    // exports AddDllDirectory (the marker the LoadLibraryEx page names).
    bool (*searchFlagsAvailable)();
    HMODULE(WINAPI* loadLibraryExW)(LPCWSTR, HANDLE, DWORD);
};
const CompanionLoaderPlatform& WindowsCompanionLoaderPlatform();

// Loads name (8-bit text in the active code page) for the namespace of the
// last InitializeDelayLoadedLibrary call. Every file is named by its full
// path. Where the system has the LOAD_LIBRARY_SEARCH_* flags, the flags are
// 0x900 (the library's own folder and the system directory for its
// dependencies); without them LOAD_WITH_ALTERED_SEARCH_PATH (0x8), under
// which the library's own folder comes first for its dependencies.
// After a load, calls the library's optional ZelDelayLoadDependencies entry.
// Returns the module (one reference, the caller's) or null.
HMODULE LoadCompanionLibrary(const char* name,
                             const CompanionLoaderPlatform& platform = WindowsCompanionLoaderPlatform());

// The string value valueName of HKEY_LOCAL_MACHINE\keyPath in the process's
// own view (REG_SZ, REG_EXPAND_SZ unexpanded, or the first string of a
// REG_MULTI_SZ); "" when the key or value is missing or of another type.
std::wstring ReadLibraryPath(const std::wstring& keyPath, const std::wstring& valueName);

// True for "X:\..." / "X:/..." and for "\\..." (UNC, \\?\ and \\.\ forms).
bool IsFullPath(const std::wstring& path);

// directory + "\" + name; no backslash added when directory is empty or ends in one.
std::wstring JoinPath(const std::wstring& directory, const std::wstring& name);

// Active code page to UTF-16, invalid bytes rejected; "" on failure.
std::wstring AnsiToWide(const char* text);

// The namespace set by the last InitializeDelayLoadedLibrary call ("" before any).
std::wstring CurrentDelayLoadNamespace();

}  // namespace Nv
