#pragma once
// What the registration bench's peer programs share: their settings from the
// environment, a millisecond clock and marks for a trace of the platform's
// requests.

#include <windows.h>

#include <string>

namespace kivo_bench {

// The environment variable's text; "" when it is unset or longer than 4095 units.
inline std::wstring Environment(const wchar_t* name) {
    wchar_t buffer[4096] = {};
    const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
    return length > 0 && length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

inline double NowMs() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A mark in a trace of the platform's requests (kivo_bench.py finds it by
// name): opening an event of this name, which does not exist.
inline void BenchMark(const wchar_t* name) {
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name)) CloseHandle(event);
}

}  // namespace kivo_bench
