#include "registration/kivo_test_fixtures.h"

#include "common/product.h"
#include "delayload/client_auth_api.h"
#include "delayload/delay_load.h"
#include "delayload/proxy_resolver_api.h"
#include "logging/file_context.h"
#include "logging/nv_zel_log.h"
#include "registry/text_conversion.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_registry_key.h"

#include <algorithm>
#include <stdexcept>

namespace kivo_test {

namespace {

constexpr wchar_t kLogComponent[] = L"registration_test";
constexpr wchar_t kLogSettingsKey[] = L"SOFTWARE\\Norvesk\\ZEL\\Logging\\Tessaline\\registration_test";

std::wstring TempFileName(const wchar_t* stem) {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + stem + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount64()) + L".txt";
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

LogCapture::LogCapture(const std::wstring& namespaceName) {
    // Our own component's size limit, so no rotation moves records mid-run.
    const DWORD maxKb = 64 * 1024;
    testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, kLogSettingsKey, L"LogMaxSizeKB", REG_DWORD, &maxKb,
                                  sizeof(maxKb), KEY_WOW64_32KEY);
    NvZelLog_InitializeW(namespaceName.c_str(), Nv::kProductName, kLogComponent, NvZelLogging::Debug, 0);
    file_ = NvZelLogging::LogFileNameFor(namespaceName, Nv::kProductName, kLogComponent, 0);
    Mark();
}

LogCapture::~LogCapture() {
    NvZelLog_Uninitialize();
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kLogSettingsKey, KEY_WOW64_32KEY);
}

std::string LogCapture::Everything() const { return testsupport::ReadFileBytes(file_); }

void LogCapture::Mark() { mark_ = Everything().size(); }

std::vector<LogRecord> LogCapture::Since() const {
    const std::string text = Everything();
    std::vector<LogRecord> records;
    for (const std::string& line : SplitLines(text.size() > mark_ ? text.substr(mark_) : std::string())) {
        LogRecord record = testsupport::ParseLogLine(line);
        if (record.letters.empty()) continue;  // not a record line
        records.push_back(record);
    }
    return records;
}

StandinEnvironment::StandinEnvironment(const std::wstring& namespaceName)
    : namespaceName_(namespaceName), journal_(TempFileName(L"kivo_standin_journal_")) {
    const std::wstring loadKey = Nv::NamespaceRegistryKey(namespaceName) + L"\\ZEL\\DelayLoad";
    for (const wchar_t* library : {Nv::kClientAuthLibrary.wideFileName, Nv::kProxyResolverLibrary.wideFileName}) {
        const std::wstring path = testsupport::BinPath(library);
        testsupport::SetRegistryValue(HKEY_LOCAL_MACHINE, loadKey, library, REG_SZ, path.c_str(),
                                      static_cast<DWORD>((path.size() + 1) * 2));
    }
    for (const wchar_t* library : {Nv::kClientAuthLibrary.stem, Nv::kProxyResolverLibrary.stem}) {
        SetValue(library, L"Journal", REG_SZ, journal_.c_str(), static_cast<DWORD>((journal_.size() + 1) * 2));
    }
    DelayLoadError error = {};
    if (InitializeDelayLoadedLibrary(namespaceName.c_str(), &ZelClientAuth_DelayLoadInitialize, &error) != 0 ||
        InitializeDelayLoadedLibrary(namespaceName.c_str(), &ZelProxyResolver_DelayLoadInitialize, &error) != 0) {
        throw std::runtime_error("the companion stand-ins did not load: " + std::string(error.libraryName));
    }
    TakeJournal();
}

StandinEnvironment::~StandinEnvironment() {
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Nv::NamespaceRegistryKey(namespaceName_));
    DeleteFileW(journal_.c_str());
}

void StandinEnvironment::SetValue(const std::wstring& library, const std::wstring& name, DWORD type, const void* data,
                                  DWORD size) const {
    settings_.SetRaw(library, name, type, data, size);
}

void StandinEnvironment::SetClientAuthDword(const std::wstring& name, DWORD value) const {
    SetValue(Nv::kClientAuthLibrary.stem, name, REG_DWORD, &value, sizeof(value));
}

void StandinEnvironment::SetClientAuthString(const std::wstring& name, const std::wstring& value) const {
    SetValue(Nv::kClientAuthLibrary.stem, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}

void StandinEnvironment::SetClientAuthMulti(const std::wstring& name, const std::vector<std::wstring>& values) const {
    std::wstring block;
    for (const std::wstring& value : values) block += value + L'\0';
    block += L'\0';
    SetValue(Nv::kClientAuthLibrary.stem, name, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * 2));
}

void StandinEnvironment::DeleteValue(const std::wstring& library, const std::wstring& name) const {
    const std::wstring key = settings_.path() + L"\\" + library;
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
}

void StandinEnvironment::DeleteClientAuthValue(const std::wstring& name) const {
    DeleteValue(Nv::kClientAuthLibrary.stem, name);
}

void StandinEnvironment::SetProxyResolverDword(const std::wstring& name, DWORD value) const {
    SetValue(Nv::kProxyResolverLibrary.stem, name, REG_DWORD, &value, sizeof(value));
}

void StandinEnvironment::SetProxyResolverString(const std::wstring& name, const std::wstring& value) const {
    SetValue(Nv::kProxyResolverLibrary.stem, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}

void StandinEnvironment::DeleteProxyResolverValue(const std::wstring& name) const {
    DeleteValue(Nv::kProxyResolverLibrary.stem, name);
}

std::vector<std::string> StandinEnvironment::TakeJournal() {
    const std::string text = testsupport::ReadFileBytes(journal_);
    const std::string fresh = text.size() > journalRead_ ? text.substr(journalRead_) : std::string();
    journalRead_ = text.size();
    return SplitLines(fresh);
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& needle) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(needle) != std::string::npos;
    }));
}

}  // namespace kivo_test
