#pragma once
// Lazy binding of companion entries: one slot for the module handle per
// library, one address slot per entry, filled at the first call.

#include "delayload/delay_load.h"

#include <windows.h>

#include <atomic>

namespace Nv {

struct CompanionLibrary {
    const char* fileName;  // as the import names it, e.g. "nv_customization_32.dll"
    std::atomic<HMODULE> module{nullptr};
};

struct CompanionEntry {
    CompanionLibrary* library;
    const char* name;
    std::atomic<FARPROC> address{nullptr};
};

// The lazy-binding step: loads the entry's library through LoadCompanionLibrary
// unless it is loaded, and resolves the entry by name. Returns the address, or
// null after recording the failure for the calling thread (1 library not
// found, 2 entry not found, 3 unusable description). No lock: a thread that
// loses the race to fill the module slot releases its own reference.
FARPROC ResolveDelayLoadedEntry(CompanionEntry& entry);

// The address of entry as Function, binding it first if needed; null on failure.
template <typename Function>
Function BindCompanionEntry(CompanionEntry& entry) {
    FARPROC address = entry.address.load(std::memory_order_acquire);
    if (address == nullptr) address = ResolveDelayLoadedEntry(entry);
    return reinterpret_cast<Function>(address);
}

// Per-thread failure record that InitializeDelayLoadedLibrary reads around the
// initializer's call. The first failure since the last clear is kept, as a
// raised exception would have ended the call there.
void ClearDelayLoadFailure();
void RecordDelayLoadFailure(DelayLoadResult code, const char* libraryName);
// Returns the recorded code (Ok when none) and copies the library name,
// truncated to 259 characters, into libraryName.
DelayLoadResult TakeDelayLoadFailure(char (&libraryName)[260]);

}  // namespace Nv
