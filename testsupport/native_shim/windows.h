#pragma once
// The native (Linux, clang) build of the fuzz harnesses only: the few Windows
// types and calls that the portable core's fuzzed files use, and nothing else
// (windef.h and sysinfoapi.h beside it stand for the headers of those names).
// A wide character holds one UTF-16 unit here, as on Windows (wchar_t is
// wider on Linux; the harnesses give it no value above 0xFFFF). The two
// conversions follow their documented contract for CP_UTF8 and no flags;
// _snprintf follows the Microsoft run-time's (-1 when the text does not fit,
// "I64" as a length). Every call of the product beyond these is Windows', and
// its harness runs under Wine (the MinGW replay).

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI

using BOOL = int;
using UINT = unsigned int;
using DWORD = uint32_t;
using WCHAR = wchar_t;

inline constexpr UINT CP_UTF8 = 65001;

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int bytes, wchar_t* wide, int units);
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* wide, int units, char* text, int bytes,
                        const char* defaultChar, BOOL* usedDefault);
int _snprintf(char* buffer, size_t count, const char* format, ...);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
