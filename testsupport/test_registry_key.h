#pragma once
// A registry key of the test's own under HKEY_CURRENT_USER\Software\KivoTests,
// deleted before use and again when the fixture goes away.

#include <windows.h>

#include <string>

namespace testsupport {

class TestRegistryKey {
public:
    // root is HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE; view is 0,
    // KEY_WOW64_32KEY or KEY_WOW64_64KEY.
    explicit TestRegistryKey(HKEY root = HKEY_CURRENT_USER, REGSAM view = 0);
    ~TestRegistryKey();
    TestRegistryKey(const TestRegistryKey&) = delete;
    TestRegistryKey& operator=(const TestRegistryKey&) = delete;

    HKEY root() const { return root_; }
    REGSAM view() const { return view_; }
    // Path below the root, e.g. L"Software\\KivoTests\\t1234_5".
    const std::wstring& path() const { return path_; }

    // Writes a raw value (any type, any bytes) at path()\subkey.
    void SetRaw(const std::wstring& subkey, const std::wstring& name, DWORD type, const void* data, DWORD size) const;
    void SetString(const std::wstring& subkey, const std::wstring& name, const std::wstring& value) const;
    void SetDword(const std::wstring& subkey, const std::wstring& name, DWORD value) const;

private:
    HKEY root_;
    REGSAM view_;
    std::wstring path_;
};

// Deletes root\path with all subkeys in the given view; absent is fine.
void DeleteRegistryTree(HKEY root, const std::wstring& path, REGSAM view = 0);

}  // namespace testsupport
