#pragma once
// The version of the running Windows, as "major.minor.build".
//
// GetVersionEx answers 6.2.9200 on Windows 8.1, 10 and 11 to a process whose
// executable is not manifested for them, and a DLL cannot carry that
// manifest for its host; ntdll's RtlGetVersion answers the true version
// whatever the executable's manifest. Both the device document and the
// User-Agent report this version.

#include <windows.h>

#include <string>

namespace Nv {

// ntdll's RtlGetVersion, looked up by name at the call. Fills info (its size
// field set by the caller) and returns STATUS_SUCCESS (0); returns
// STATUS_PROCEDURE_NOT_FOUND (0xC000007A) with info untouched where ntdll
// does not export it.
LONG RtlGetVersion(OSVERSIONINFOW* info);

// The three numbers as unsigned decimals joined by dots.
std::string FormatOsVersion(DWORD major, DWORD minor, DWORD build);

// RtlGetVersion's answer, else GetVersionExW's; "" when both fail.
std::string OsVersionText();

}  // namespace Nv
