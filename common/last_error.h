#pragma once
// Keeps the thread's last-error value across a scope: cleanup and logging run
// between a failing Windows call and its caller's GetLastError, and must not
// change what the caller reads.

#include <windows.h>

namespace Nv {

class LastErrorKeeper {
public:
    LastErrorKeeper() noexcept : saved_(::GetLastError()) {}
    ~LastErrorKeeper() { ::SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD saved_;
};

}  // namespace Nv
