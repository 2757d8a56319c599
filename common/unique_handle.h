#pragma once
// Move-only owners for Windows handles. Each alias names the handle kind and
// the call that closes it; closing keeps the thread's last-error value so that
// an owner going out of scope never hides the error of the call before it.
// The WinHTTP owners live with the HTTP client (http/winhttp_handles.h).

#include <windows.h>

#include "common/last_error.h"

#include <utility>

namespace Nv {

template <typename Handle, typename Traits>
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    Handle get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != Traits::empty(); }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership; the caller closes the handle.
    [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::empty()); }

    void reset(Handle handle = Traits::empty()) noexcept {
        Handle old = std::exchange(handle_, handle);
        if (old != Traits::empty()) {
            const LastErrorKeeper keeper;
            Traits::close(old);
        }
    }

    // For out-parameters of Windows calls: closes the current handle first.
    Handle* put() noexcept {
        reset();
        return &handle_;
    }

private:
    Handle handle_ = Traits::empty();
};

struct KernelHandleTraits {  // events, mutexes, threads, processes: NULL is empty
    static HANDLE empty() noexcept { return nullptr; }
    static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};
struct FileHandleTraits {  // CreateFile: INVALID_HANDLE_VALUE is empty
    static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};
struct RegKeyTraits {
    static HKEY empty() noexcept { return nullptr; }
    static void close(HKEY h) noexcept { ::RegCloseKey(h); }
};
struct ModuleTraits {
    static HMODULE empty() noexcept { return nullptr; }
    static void close(HMODULE h) noexcept { ::FreeLibrary(h); }
};
struct LocalMemoryTraits {
    static HLOCAL empty() noexcept { return nullptr; }
    static void close(HLOCAL h) noexcept { ::LocalFree(h); }
};
struct FindHandleTraits {
    static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { ::FindClose(h); }
};
// A record from the process heap; its descriptor, when set, is one that
// ConvertStringSecurityDescriptorToSecurityDescriptor returned (freed with LocalFree).
struct SecurityAttributesTraits {
    static SECURITY_ATTRIBUTES* empty() noexcept { return nullptr; }
    static void close(SECURITY_ATTRIBUTES* attributes) noexcept {
        if (attributes->lpSecurityDescriptor) ::LocalFree(attributes->lpSecurityDescriptor);
        ::HeapFree(::GetProcessHeap(), 0, attributes);
    }
};

using UniqueEvent = UniqueHandle<HANDLE, KernelHandleTraits>;
using UniqueMutex = UniqueHandle<HANDLE, KernelHandleTraits>;
using UniqueKernelHandle = UniqueHandle<HANDLE, KernelHandleTraits>;
using UniqueFile = UniqueHandle<HANDLE, FileHandleTraits>;
using UniqueHkey = UniqueHandle<HKEY, RegKeyTraits>;
using UniqueModule = UniqueHandle<HMODULE, ModuleTraits>;
using UniqueLocal = UniqueHandle<HLOCAL, LocalMemoryTraits>;
using UniqueFind = UniqueHandle<HANDLE, FindHandleTraits>;
using UniqueSecurityAttributes = UniqueHandle<SECURITY_ATTRIBUTES*, SecurityAttributesTraits>;

}  // namespace Nv
