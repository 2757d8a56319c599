#include "testsupport/test_registry_key.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace testsupport {

void DeleteRegistryTree(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS) {
        ::RegDeleteTreeW(key, nullptr);
        ::RegCloseKey(key);
    }
    ::RegDeleteKeyExW(root, path.c_str(), view, 0);
}

TestRegistryKey::TestRegistryKey(HKEY root, REGSAM view) : root_(root), view_(view) {
    static std::atomic<int> counter{0};
    path_ = L"Software\\KivoTests\\t" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(counter++);
    DeleteRegistryTree(root_, path_, view_);
    HKEY key = nullptr;
    if (::RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot create the test registry key");
    ::RegCloseKey(key);
}

TestRegistryKey::~TestRegistryKey() { DeleteRegistryTree(root_, path_, view_); }

void TestRegistryKey::SetRaw(const std::wstring& subkey, const std::wstring& name, DWORD type, const void* data,
                             DWORD size) const {
    const std::wstring full = subkey.empty() ? path_ : path_ + L"\\" + subkey;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(root_, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot create a test registry subkey");
    const LONG rc = ::RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot write a test registry value");
}

void TestRegistryKey::SetString(const std::wstring& subkey, const std::wstring& name,
                                const std::wstring& value) const {
    SetRaw(subkey, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void TestRegistryKey::SetDword(const std::wstring& subkey, const std::wstring& name, DWORD value) const {
    SetRaw(subkey, name, REG_DWORD, &value, sizeof value);
}

}  // namespace testsupport
