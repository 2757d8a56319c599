#include "delayload/delay_load.h"

#include "delayload/companion_binding.h"
#include "delayload/companion_loader.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Created on first use, lives until the library is unloaded.
struct DelayLoadSettings {
    std::mutex lock;  // held for the whole of each InitializeDelayLoadedLibrary call
    // A lazy binding outside InitializeDelayLoadedLibrary reads the namespace
    // without the settings lock, so the string itself has a lock of its own.
    std::mutex namespaceLock;
    std::wstring namespaceName;
};

DelayLoadSettings& Settings() {
    static DelayLoadSettings settings;
    return settings;
}

void SetNamespace(const wchar_t* namespaceName) {
    DelayLoadSettings& settings = Settings();
    std::lock_guard<std::mutex> guard(settings.namespaceLock);
    settings.namespaceName = namespaceName != nullptr ? namespaceName : L"";
}

// Trivially destructible, so thread exit needs no TLS destructor.
thread_local int32_t failureCode = 0;
thread_local char failureLibrary[260] = {};

}  // namespace

namespace Nv {

std::wstring CurrentDelayLoadNamespace() {
    DelayLoadSettings& settings = Settings();
    std::lock_guard<std::mutex> guard(settings.namespaceLock);
    return settings.namespaceName;
}

void ClearDelayLoadFailure() {
    failureCode = 0;
    failureLibrary[0] = '\0';
}

void RecordDelayLoadFailure(DelayLoadResult code, const char* libraryName) {
    if (failureCode != 0) return;
    failureCode = static_cast<int32_t>(code);
    const size_t length = libraryName != nullptr ? ::strnlen(libraryName, sizeof failureLibrary - 1) : 0;
    if (length != 0) std::memcpy(failureLibrary, libraryName, length);
    failureLibrary[length] = '\0';
}

DelayLoadResult TakeDelayLoadFailure(char (&libraryName)[260]) {
    std::memcpy(libraryName, failureLibrary, sizeof libraryName);
    const auto code = static_cast<DelayLoadResult>(failureCode);
    ClearDelayLoadFailure();
    return code;
}

}  // namespace Nv

int32_t InitializeDelayLoadedLibrary(const wchar_t* namespaceName, DelayLoadInitializer initializer,
                                     DelayLoadError* error) {
    DelayLoadError local{};
    DelayLoadError& record = error != nullptr ? *error : local;
    if (initializer == nullptr) {
        record.code = static_cast<int32_t>(DelayLoadResult::InvalidCall);
        record.libraryName[0] = '\0';
        return record.code;
    }

    DelayLoadSettings& settings = Settings();
    std::lock_guard<std::mutex> guard(settings.lock);
    SetNamespace(namespaceName);
    Nv::ClearDelayLoadFailure();
    initializer();
    record.code = static_cast<int32_t>(Nv::TakeDelayLoadFailure(record.libraryName));
    return record.code;
}
