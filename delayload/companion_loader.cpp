#include "delayload/companion_loader.h"

#include "common/product.h"
#include "common/unique_handle.h"
#include "delayload/delay_load.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace Nv {
namespace {

// Dependencies beside the library itself, then the system directory.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;  // 0x900
// Windows 7 and Vista without KB2533623 fail every load that asks for a
// LOAD_LIBRARY_SEARCH_* flag; there a full path with the altered search
// order still looks in the library's own folder first.
constexpr DWORD kLoadFlagsWithoutSearchFlags = LOAD_WITH_ALTERED_SEARCH_PATH;  // 0x8

const wchar_t kNamespaceKeySuffix[] = L"\\ZEL\\DelayLoad";
const wchar_t kProductKeyPrefix[] = L"SOFTWARE\\Norvesk\\ZEL\\Delay loading\\";

struct ProductNumber {
    std::wstring_view name;
    int number;
};
constexpr ProductNumber kNamespaceProducts[] = {{L"default", 100}, {L"mq_default", 1400}, {L"vkx_default", 1500}};
constexpr ProductNumber kLibraryProducts[] = {{L"tlapi32.dll", 1400}, {L"tlapi64.dll", 1400}};

template <size_t N>
std::optional<int> FindProductNumber(const ProductNumber (&table)[N], std::wstring_view name) {
    for (const ProductNumber& entry : table)
        if (entry.name == name) return entry.number;
    return std::nullopt;
}

std::wstring ProductKey(int number) { return kProductKeyPrefix + std::to_wstring(number); }

std::wstring AsciiLower(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

bool KernelHasAddDllDirectory() {
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    return kernel32 != nullptr && ::GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
}

// One search: the platform and the flags it takes, asked once.
class Loader {
public:
    explicit Loader(const CompanionLoaderPlatform& platform)
        : platform_(platform), flags_(platform.searchFlagsAvailable() ? kLoadFlags : kLoadFlagsWithoutSearchFlags) {}

    // path must be a full path: both flag sets are defined only for one.
    HMODULE Load(const std::wstring& path) const {
        if (path.empty() || !IsFullPath(path)) return nullptr;
        return platform_.loadLibraryExW(path.c_str(), nullptr, flags_);
    }
    HMODULE LoadConfigured(const std::wstring& keyPath, const std::wstring& libraryName) const {
        return Load(ReadLibraryPath(keyPath, libraryName));
    }

private:
    const CompanionLoaderPlatform& platform_;
    const DWORD flags_;
};

std::wstring SystemDirectory() {
    std::wstring buffer(MAX_PATH, L'\0');
    UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length >= buffer.size()) {  // too small: length is the size needed, NUL included
        buffer.assign(length, L'\0');
        length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length >= buffer.size()) return {};
    }
    buffer.resize(length);
    return buffer;
}

void SetUpDependencies(HMODULE module, const std::wstring& namespaceName) {
    using DependenciesEntry = void(WINAPI*)(const DelayLoadDependencies*);
    const auto entry = reinterpret_cast<DependenciesEntry>(::GetProcAddress(module, "ZelDelayLoadDependencies"));
    if (entry == nullptr) return;
    const DelayLoadDependencies dependencies{sizeof(DelayLoadDependencies), 0,
                                             namespaceName.empty() ? nullptr : namespaceName.c_str(), nullptr};
    entry(&dependencies);
}

}  // namespace

const CompanionLoaderPlatform& WindowsCompanionLoaderPlatform() {
    static const CompanionLoaderPlatform platform{KernelHasAddDllDirectory, ::LoadLibraryExW};
    return platform;
}

std::wstring AnsiToWide(const char* text) {
    if (text == nullptr || *text == '\0') return {};
    const int inputLength = static_cast<int>(std::strlen(text));
    const int length = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, inputLength, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, inputLength, wide.data(), length) != length)
        return {};
    return wide;
}

std::wstring JoinPath(const std::wstring& directory, const std::wstring& name) {
    if (directory.empty() || directory.back() == L'\\') return directory + name;
    return directory + L"\\" + name;
}

bool IsFullPath(const std::wstring& path) {
    const auto isSlash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const auto isLetter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == L':' && isSlash(path[2])) return true;
    return path.size() >= 3 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2]);
}

std::wstring ReadLibraryPath(const std::wstring& keyPath, const std::wstring& valueName) {
    UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return {};
    // One query for a path of usual length; a longer value reports its size
    // and is read again (and again, should it grow in between).
    std::wstring text(MAX_PATH, L'\0');
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    LONG rc = ERROR_MORE_DATA;
    while (rc == ERROR_MORE_DATA) {
        text.resize((size + 1) / 2);
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        rc = ::RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                                &size);
    }
    if (rc != ERROR_SUCCESS || !IsStringType(type)) return {};
    text.resize(size / 2);
    // Up to the first NUL: the trailing one, and for REG_MULTI_SZ only the first string counts.
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return text;
}

HMODULE LoadCompanionLibrary(const char* name, const CompanionLoaderPlatform& platform) {
    const std::wstring libraryName = AnsiToWide(name);
    // An empty value name would read a key's default value: nothing to look for.
    if (libraryName.empty()) return nullptr;
    const std::wstring namespaceName = CurrentDelayLoadNamespace();
    const Loader loader(platform);

    HMODULE module = nullptr;
    if (!namespaceName.empty())
        module = loader.LoadConfigured(Nv::NamespaceRegistryKey(namespaceName) + kNamespaceKeySuffix, libraryName);
    if (module == nullptr) {
        if (const auto number = FindProductNumber(kNamespaceProducts, namespaceName))
            module = loader.LoadConfigured(ProductKey(*number), libraryName);
    }
    if (module == nullptr && namespaceName == L"default") {
        if (const auto number = FindProductNumber(kLibraryProducts, AsciiLower(libraryName)))
            module = loader.LoadConfigured(ProductKey(*number), libraryName);
    }
    if (module == nullptr) {
        const std::wstring systemDirectory = SystemDirectory();
        if (systemDirectory.empty()) return nullptr;
        module = loader.Load(JoinPath(systemDirectory, libraryName));
    }
    if (module != nullptr) SetUpDependencies(module, namespaceName);
    return module;
}

}  // namespace Nv
