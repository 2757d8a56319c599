/*
 * Creates registry state for tests and takes it away again when the owning object dies.
 * MachineValue places a single value under HKLM and then prunes the keys left empty, whereas
 * TestRegistryKey owns a whole uniquely named key. Both write through SetRegistryValue, which
 * creates missing keys and throws on failure; removal ignores errors.
 */
#include "testsupport/test_registry_key.h"
#include "testsupport/unique_name.h"

#include "common/unique_handle.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace testsupport {

void DeleteRegistryTree(HKEY root, const std::wstring& path, REGSAM view) {
    Nv::UniqueHkey key;
    // With no subkey name, RegDeleteTreeW empties the key but leaves the key itself, which the
    // last call deletes. A missing key makes both steps do nothing.
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, key.put()) == ERROR_SUCCESS)
        ::RegDeleteTreeW(key.get(), nullptr);
    // Closed first, because a deleted key lingers until its last handle is closed.
    key.reset();
    ::RegDeleteKeyExW(root, path.c_str(), view, 0);
}

void SetRegistryValue(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
                      DWORD size, REGSAM view) {
    Nv::UniqueHkey key;
    // Another test process's MachineValue may delete a shared empty parent
    // (KR, Norvesk) between the steps of this creation; ask again then.
    LONG created = ERROR_SUCCESS;
    // At most 20 tries, 1 ms apart, so a lasting error such as denied access still ends in the
    // throw below.
    for (int attempt = 0; attempt < 20; ++attempt) {
        created = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, key.put(),
                                    nullptr);
        if (created == ERROR_SUCCESS) break;
        ::Sleep(1);
    }
    if (created != ERROR_SUCCESS) throw std::runtime_error("cannot create a registry key for the test");
    if (::RegSetValueExW(key.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size) != ERROR_SUCCESS)
        throw std::runtime_error("cannot write a registry value for the test");
}

namespace {

// A key that cannot be opened or queried counts as not empty, which stops the destructor's climb.
bool IsEmptyMachineKey(const std::wstring& keyPath) {
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return false;
    DWORD subkeys = 0;
    DWORD values = 0;
    const LONG rc = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                       nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS && subkeys == 0 && values == 0;
}

}  // namespace

MachineValue::MachineValue(std::wstring keyPath, std::wstring name, DWORD type, const std::wstring& data)
    : keyPath_(std::move(keyPath)), name_(std::move(name)) {
    std::wstring units = data;
    // The stored size includes the terminator, and a REG_MULTI_SZ list needs a second zero to end
    // it: "a" becomes 3 units, 6 bytes. Items within data are separated by the caller's own zeros.
    units.push_back(L'\0');
    if (type == REG_MULTI_SZ) units.push_back(L'\0');
    SetRegistryValue(HKEY_LOCAL_MACHINE, keyPath_, name_, type, units.data(),
                     static_cast<DWORD>(units.size() * sizeof(wchar_t)));
}

// Deletes the value, then climbs: for SOFTWARE\Norvesk\KR it tries KR, then Norvesk, and stops at
// SOFTWARE, which has no backslash. If a key cannot be deleted, its parent still has a subkey and
// the climb ends there.
MachineValue::~MachineValue() {
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
        ::RegDeleteValueW(key.get(), name_.c_str());
    key.reset();  // before the keys it is in are deleted
    // Remove the keys this value needed, up to (not including) SOFTWARE, while nothing else lives in them.
    for (std::wstring path = keyPath_; path.find(L'\\') != std::wstring::npos && IsEmptyMachineKey(path);
         path.resize(path.rfind(L'\\')))
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0);
}

TestRegistryKey::TestRegistryKey(HKEY root, REGSAM view) : root_(root), view_(view) {
    path_ = L"Software\\KivoTests\\" + UniqueName(L"t");
    // RegCreateKeyExW would open an existing key without complaint, so leftovers are removed first
    // to make sure the test starts with an empty one.
    DeleteRegistryTree(root_, path_, view_);
    Nv::UniqueHkey key;
    if (::RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot create the test registry key");
}

TestRegistryKey::~TestRegistryKey() { DeleteRegistryTree(root_, path_, view_); }

void TestRegistryKey::SetRaw(const std::wstring& subkey, const std::wstring& name, DWORD type, const void* data,
                             DWORD size) const {
    // An empty subkey addresses the test's own key; otherwise the subkey is created below it on
    // first use, in the same registry view.
    SetRegistryValue(root_, subkey.empty() ? path_ : path_ + L"\\" + subkey, name, type, data, size, view_);
}

void TestRegistryKey::SetString(const std::wstring& subkey, const std::wstring& name, const std::wstring& value) const {
    // The size is in bytes and counts the zero: "ab" is stored as 6.
    SetRaw(subkey, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void TestRegistryKey::SetDword(const std::wstring& subkey, const std::wstring& name, DWORD value) const {
    SetRaw(subkey, name, REG_DWORD, &value, sizeof value);
}

}  // namespace testsupport
