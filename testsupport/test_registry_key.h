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

// Writes one value (any type, any bytes) at root\path in the given view (0:
// the process's own), creating the key; throws when it cannot. Every value a
// test writes, under its own key or machine-wide, goes through here.
void SetRegistryValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
                      DWORD size, REGSAM view = 0);

// One value under HKEY_LOCAL_MACHINE in the process's own view. The value,
// and keys left empty by its removal, go away with the object. Product keys
// are shared by every test that uses them: write each at most once at a time.
class MachineValue {
public:
    // data is the value's text; for REG_MULTI_SZ strings separated by L'\0'.
    MachineValue(std::wstring keyPath, std::wstring name, DWORD type, const std::wstring& data);
    ~MachineValue();
    MachineValue(const MachineValue&) = delete;
    MachineValue& operator=(const MachineValue&) = delete;

private:
    std::wstring keyPath_;
    std::wstring name_;
};

// Deletes root\path with all subkeys in the given view; absent is fine.
void DeleteRegistryTree(HKEY root, const std::wstring& path, REGSAM view = 0);

}  // namespace testsupport
