#pragma once
// Configuration and journal shared by the stand-in companion libraries.
//
// Each stand-in reads its settings at every call from
//   HKEY_CURRENT_USER\<base>\<library>
// where <base> is the value of the environment variable KIVO_STANDINS_KEY
// (a key path below HKEY_CURRENT_USER, so a test can use a key of its own) or
// "Software\KivoStandins" when that is not set. See standins/README.md.

#include "delayload/delay_load.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standins {

class StandinConfig {
public:
    // library: the file name without ".dll", e.g. L"nv_customization_32".
    explicit StandinConfig(const wchar_t* library);

    const std::wstring& library() const { return library_; }
    const std::wstring& keyPath() const { return keyPath_; }

    std::optional<std::wstring> String(const std::wstring& name, const std::wstring& subkey = {}) const;
    std::vector<std::wstring> MultiString(const std::wstring& name) const;
    std::optional<DWORD> Dword(const std::wstring& name, const std::wstring& subkey = {}) const;

    // "name=value" strings of a REG_MULTI_SZ value, split at the first '='.
    std::vector<std::pair<std::wstring, std::wstring>> Pairs(const std::wstring& name) const;

    // The code to answer at the callIndex-th call (0-based): a REG_DWORD value
    // answers the same code every time; a REG_MULTI_SZ of decimal codes
    // answers them in turn and then repeats the last. fallback when absent.
    int32_t Code(const std::wstring& name, uint32_t callIndex, int32_t fallback = 0) const;

    // Appends line and a newline, UTF-8, to the file named by the string value
    // "Journal"; nothing when it is not configured. Safe from any thread.
    void Journal(const std::wstring& line) const;

private:
    std::wstring library_;
    std::wstring keyPath_;
};

// s, or "(null)" for a null pointer, for journal lines.
std::wstring JournalText(const wchar_t* s);

// The journal line of a ZelDelayLoadDependencies call.
void JournalDependencies(const StandinConfig& config, const DelayLoadDependencies* dependencies);

}  // namespace standins

extern "C" void WINAPI ZelDelayLoadDependencies(const DelayLoadDependencies* dependencies);
