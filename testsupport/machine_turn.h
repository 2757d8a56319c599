#pragma once
// A turn at something that test programs share across processes (the log
// root, the debugger's output buffer): a named mutex held for the object's
// life. Waits without a limit; a test that dies holding it releases it.

#include "common/unique_handle.h"

#include <windows.h>

namespace testsupport {

class MachineTurn {
public:
    explicit MachineTurn(const wchar_t* name) : mutex_(::CreateMutexW(nullptr, FALSE, name)) {
        if (mutex_) ::WaitForSingleObject(mutex_.get(), INFINITE);
    }
    ~MachineTurn() {
        if (mutex_) ::ReleaseMutex(mutex_.get());
    }
    MachineTurn(const MachineTurn&) = delete;
    MachineTurn& operator=(const MachineTurn&) = delete;

private:
    Nv::UniqueMutex mutex_;
};

}  // namespace testsupport
