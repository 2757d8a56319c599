/*
 * Binds a companion entry on demand: checks its description, gets the library's module, looks the
 * entry up and stores the address for later calls.
 */
#include "delayload/companion_binding.h"

#include "delayload/companion_loader.h"

namespace Nv {

FARPROC ResolveDelayLoadedEntry(CompanionEntry& entry) {
    CompanionLibrary* library = entry.library;
    if (library == nullptr || library->fileName == nullptr || *library->fileName == '\0' || entry.name == nullptr ||
        *entry.name == '\0') {
        RecordDelayLoadFailure(DelayLoadResult::InvalidCall, library != nullptr ? library->fileName : nullptr);
        return nullptr;
    }

    HMODULE module = library->module.load(std::memory_order_acquire);
    if (module == nullptr) {
        HMODULE loaded = LoadCompanionLibrary(library->fileName);
        if (loaded == nullptr) {
            RecordDelayLoadFailure(DelayLoadResult::LibraryNotFound, library->fileName);
            return nullptr;
        }
        // First one in keeps its handle; a thread that lost the race drops its
        // own reference, so only one instance is ever bound.
        HMODULE expected = nullptr;
        // When the exchange fails, it writes the winner's handle into expected, which is used
        // below.
        if (library->module.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) {
            module = loaded;
        } else {
            ::FreeLibrary(loaded);
            module = expected;
        }
    }

    const FARPROC address = ::GetProcAddress(module, entry.name);
    if (address == nullptr) {
        // The module stays bound and the address slot stays null, so a later call repeats only the
        // lookup.
        RecordDelayLoadFailure(DelayLoadResult::EntryNotFound, library->fileName);
        return nullptr;
    }
    // Pairs with the acquire load in BindCompanionEntry. Threads racing here store the same
    // address.
    entry.address.store(address, std::memory_order_release);
    return address;
}

}  // namespace Nv
