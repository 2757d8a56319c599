#include "delayload/delay_load_test_fixtures.h"

#include "testsupport/child_process.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

namespace delayload_test {
namespace {

bool IsEmptyKey(const std::wstring& keyPath) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD subkeys = 0;
    DWORD values = 0;
    const LONG rc = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                       nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS && subkeys == 0 && values == 0;
}

}  // namespace

std::wstring LibraryFolder::Add(const std::wstring& builtName, const std::wstring& asName) const {
    const std::wstring target = folder_.Child(asName.empty() ? builtName : asName);
    if (!::CopyFileW(testsupport::BinPath(builtName).c_str(), target.c_str(), FALSE))
        throw std::runtime_error("cannot copy a built DLL into the test folder");
    return target;
}

MachineValue::MachineValue(std::wstring keyPath, std::wstring name, DWORD type, const std::wstring& data)
    : keyPath_(std::move(keyPath)), name_(std::move(name)) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("cannot create a machine key");
    std::wstring bytes = data;
    bytes.push_back(L'\0');
    if (type == REG_MULTI_SZ) bytes.push_back(L'\0');
    const LONG rc = ::RegSetValueExW(key, name_.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                     static_cast<DWORD>(bytes.size() * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot write a machine value");
}

MachineValue::~MachineValue() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath_.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        ::RegDeleteValueW(key, name_.c_str());
        ::RegCloseKey(key);
    }
    // Remove the keys this value needed, up to (not including) SOFTWARE, while nothing else lives in them.
    for (std::wstring path = keyPath_; path.find(L'\\') != std::wstring::npos && IsEmptyKey(path);
         path.resize(path.rfind(L'\\')))
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0);
}

std::wstring NamespaceKey(const std::wstring& namespaceName) {
    return L"SOFTWARE\\Norvesk\\KR\\" + namespaceName + L"\\ZEL\\DelayLoad";
}

std::wstring ProductKey(int number) { return L"SOFTWARE\\Norvesk\\ZEL\\Delay loading\\" + std::to_wstring(number); }

std::wstring UniqueNamespace() {
    static std::atomic<int> counter{0};
    return L"kivo_dl_" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(counter++);
}

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

bool SameText(const std::wstring& a, const std::wstring& b) { return ::lstrcmpiW(a.c_str(), b.c_str()) == 0; }

std::vector<std::string> JournalLines(const std::wstring& path) {
    std::vector<std::string> lines;
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return lines;
    std::istringstream text(testsupport::ReadFileBytes(path));
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace delayload_test
