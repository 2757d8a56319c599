#include "standins/standin_config.h"

#include "common/unique_handle.h"
#include "registry/text_conversion.h"

#include <cwchar>
#include <mutex>

namespace standins {
namespace {

std::wstring BaseKeyPath() {
    wchar_t buffer[512];
    const DWORD length = ::GetEnvironmentVariableW(L"KIVO_STANDINS_KEY", buffer, ARRAYSIZE(buffer));
    if (length == 0 || length >= ARRAYSIZE(buffer)) return L"Software\\KivoStandins";
    return std::wstring(buffer, length);
}

// Raw value (type and bytes) of keyPath\name under HKEY_CURRENT_USER.
bool ReadValue(const std::wstring& keyPath, const std::wstring& name, DWORD& type, std::vector<BYTE>& data) {
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    if (::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    data.assign(size + sizeof(wchar_t) * 2, 0);  // room for terminators the writer left out
    return ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
}

std::mutex journalLock;

}  // namespace

StandinConfig::StandinConfig(const wchar_t* library) : library_(library), keyPath_(BaseKeyPath() + L"\\" + library) {}

std::optional<std::wstring> StandinConfig::String(const std::wstring& name, const std::wstring& subkey) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(subkey.empty() ? keyPath_ : keyPath_ + L"\\" + subkey, name, type, data) ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()));
}

std::vector<std::wstring> StandinConfig::MultiString(const std::wstring& name) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    std::vector<std::wstring> strings;
    if (!ReadValue(keyPath_, name, type, data) || type != REG_MULTI_SZ) return strings;
    for (const wchar_t* s = reinterpret_cast<const wchar_t*>(data.data()); *s != L'\0'; s += std::wcslen(s) + 1)
        strings.emplace_back(s);
    return strings;
}

std::optional<DWORD> StandinConfig::Dword(const std::wstring& name, const std::wstring& subkey) const {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(subkey.empty() ? keyPath_ : keyPath_ + L"\\" + subkey, name, type, data) || type != REG_DWORD)
        return std::nullopt;
    return *reinterpret_cast<const DWORD*>(data.data());
}

std::vector<std::pair<std::wstring, std::wstring>> StandinConfig::Pairs(const std::wstring& name) const {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (const std::wstring& s : MultiString(name)) {
        const size_t equals = s.find(L'=');
        if (equals == std::wstring::npos)
            pairs.emplace_back(s, L"");
        else
            pairs.emplace_back(s.substr(0, equals), s.substr(equals + 1));
    }
    return pairs;
}

int32_t StandinConfig::Code(const std::wstring& name, uint32_t callIndex, int32_t fallback) const {
    if (const auto code = Dword(name)) return static_cast<int32_t>(*code);
    const std::vector<std::wstring> codes = MultiString(name);
    if (codes.empty()) return fallback;
    const std::wstring& text = codes[callIndex < codes.size() ? callIndex : codes.size() - 1];
    return static_cast<int32_t>(std::wcstol(text.c_str(), nullptr, 10));
}

void StandinConfig::Journal(const std::wstring& line) const {
    const auto path = String(L"Journal");
    if (!path || path->empty()) return;
    const std::string bytes = WideToUtf8(line) + "\n";
    std::lock_guard<std::mutex> guard(journalLock);
    Nv::UniqueFile file(::CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring JournalText(const wchar_t* s) { return s != nullptr ? std::wstring(s) : std::wstring(L"(null)"); }

void JournalDependencies(const StandinConfig& config, const DelayLoadDependencies* dependencies) {
    if (dependencies == nullptr) {
        config.Journal(L"ZelDelayLoadDependencies library=" + config.library() + L" record=(null)");
        return;
    }
    config.Journal(L"ZelDelayLoadDependencies library=" + config.library() + L" size=" +
                   std::to_wstring(dependencies->size) + L" flags=" + std::to_wstring(dependencies->flags) +
                   L" namespace=" + JournalText(dependencies->namespaceName) + L" directory=" +
                   JournalText(dependencies->directory));
}

}  // namespace standins
