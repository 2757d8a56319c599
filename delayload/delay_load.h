#pragma once
// Lazy loading of the product's companion libraries (client authentication,
// proxy resolver, customization).
//
// The companion entries declared in client_auth_api.h, proxy_resolver_api.h and
// customization_api.h are ordinary functions to their callers. The delayload
// library defines each of them as a small forwarder: its first call loads the
// library through LoadCompanionLibrary's search (registry locations under
// HKEY_LOCAL_MACHINE, then the system directory; never the application folder,
// the current folder or PATH), resolves the entry by name and keeps its address,
// so later calls go straight to the library. A library is loaded at most once
// and never unloaded; an entry is resolved at most once. Two threads racing the
// first call may both load the file, but only one module handle is kept and the
// extra reference is released at once.
//
// When binding fails, the forwarder does not call into the library and returns
// kDelayLoadEntryUnavailable (or null / nothing, as its header says), leaving
// every out-parameter untouched. The failure (code and library file name) is
// recorded for the calling thread, which is how InitializeDelayLoadedLibrary
// reports it. A failed load is retried by the next call of any entry of that
// library; a missing entry is looked up again at its next call.

#include <windows.h>

#include <cstdint>

enum class DelayLoadResult : int32_t {
    Ok = 0,               // the initialisation entry ran and returned
    LibraryNotFound = 1,  // the search found no loadable file for the library
    EntryNotFound = 2,    // the library loaded but does not export the entry
    InvalidCall = 3,      // null initializer, or an unusable import description
};

// The caller's record that InitializeDelayLoadedLibrary fills (264 bytes).
struct DelayLoadError {
    int32_t code;           // a DelayLoadResult
    char libraryName[260];  // library file name, NUL-terminated, "" when none
};
static_assert(sizeof(DelayLoadError) == 264, "DelayLoadError is a 264-byte record");

// Returned by a companion forwarder whose entry could not be bound.
inline constexpr int32_t kDelayLoadEntryUnavailable = -1;

// Passed to a freshly loaded library's optional entry
//   void WINAPI ZelDelayLoadDependencies(const DelayLoadDependencies*)
// so that it can load its own dependencies for the same namespace. The record
// lives on the loader's stack: valid only during that call.
struct DelayLoadDependencies {
    uint32_t size;                 // 16
    uint32_t flags;                // 0
    const wchar_t* namespaceName;  // null when the namespace is empty
    const wchar_t* directory;      // null
};
static_assert(sizeof(DelayLoadDependencies) == 16, "DelayLoadDependencies is a 16-byte record");

// An initialisation entry of a companion library, e.g. ZelClientAuth_DelayLoadInitialize.
using DelayLoadInitializer = void(WINAPI*)();

// Sets the namespace used by the search (null reads as empty; it stays set for
// libraries bound lazily later), then calls initializer. Returns the
// DelayLoadResult as int32 and fills *error when error is not null:
//   0 exactly when the initializer ran (its library loaded and its entry found);
//   1 / 2 with the library's file name when the library or the entry is missing;
//   3 with an empty name at once when initializer is null.
// Calls are serialised by a process-wide lock held during the initializer, so
// an initializer must not call InitializeDelayLoadedLibrary itself. Safe to call
// from any thread; std::system_error leaves it only if the lock cannot be taken.
int32_t InitializeDelayLoadedLibrary(const wchar_t* namespaceName, DelayLoadInitializer initializer,
                                     DelayLoadError* error);
