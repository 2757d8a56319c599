#pragma once
// Fixtures of the log-file tests that meet the real file system and registry:
// symbolic links made as the platform allows, and the restart list of
// MoveFileExW's delayed deletions, left as the test found it.

#include "common/unique_handle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NvZelLogging::testing {

// The strings of HKLM\...\Session Manager "PendingFileRenameOperations"
// (source and target pairs; an empty target deletes the source).
inline std::vector<std::wstring> ReadRestartList() {
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                        key.put()) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return {};
    std::vector<wchar_t> block(size / 2 + 2, L'\0');
    if (::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, &type,
                           reinterpret_cast<BYTE*>(block.data()), &size) != ERROR_SUCCESS)
        return {};
    std::vector<std::wstring> strings;
    for (size_t at = 0; at < size / 2;) {
        strings.emplace_back(block.data() + at);
        at += strings.back().size() + 1;
    }
    return strings;
}

inline bool ContainsIgnoringCase(const std::wstring& text, const std::wstring& part) {
    return ::FindNLSStringEx(LOCALE_NAME_INVARIANT, FIND_FROMSTART | LINGUISTIC_IGNORECASE, text.c_str(),
                             static_cast<int>(text.size()), part.c_str(), static_cast<int>(part.size()), nullptr,
                             nullptr, nullptr, 0) >= 0;
}

// Deletions the restart list holds for a source ending in path.
inline int CountRestartDeletions(const std::wstring& path) {
    const std::vector<std::wstring> list = ReadRestartList();
    int count = 0;
    for (size_t i = 0; i + 1 < list.size(); i += 2)
        if (list[i + 1].empty() && ContainsIgnoringCase(list[i], path)) ++count;
    return count;
}

// Removes, when the test ends, every pair of the restart list whose source
// lies below folder, so no test leaves an entry behind for a restart.
class RestartListCleanup {
public:
    explicit RestartListCleanup(std::wstring folder) : folder_(std::move(folder)) {}
    ~RestartListCleanup() {
        const std::vector<std::wstring> list = ReadRestartList();
        std::wstring kept;
        bool removed = false;
        for (size_t i = 0; i + 1 < list.size(); i += 2) {
            if (ContainsIgnoringCase(list[i], folder_)) {
                removed = true;
                continue;
            }
            kept += list[i] + L'\0' + list[i + 1] + L'\0';
        }
        if (!removed) return;
        Nv::UniqueHkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                            KEY_SET_VALUE, key.put()) != ERROR_SUCCESS)
            return;
        if (kept.empty()) {
            ::RegDeleteValueW(key.get(), L"PendingFileRenameOperations");
            return;
        }
        kept += L'\0';
        ::RegSetValueExW(key.get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                         reinterpret_cast<const BYTE*>(kept.data()), static_cast<DWORD>(kept.size() * 2));
    }
    RestartListCleanup(const RestartListCleanup&) = delete;
    RestartListCleanup& operator=(const RestartListCleanup&) = delete;

private:
    std::wstring folder_;
};

// The Unix name Wine gives a Windows path; empty outside Wine.
inline std::string UnixName(const std::wstring& path) {
    using UnixFileName = char*(CDECL*)(LPCWSTR);
    const auto unixFileName = reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!unixFileName) return {};
    char* name = unixFileName(path.c_str());
    if (!name) return {};
    std::string result = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

inline std::wstring QuotedUnix(const std::string& text) {
    return L"\"" + std::wstring(text.begin(), text.end()) + L"\"";
}

// Starts a Unix program through Wine's support for them. It gives no handle
// to wait on: a caller waits for its result. The handles Wine returns for
// such a child may be values it has closed already (seen under
// WINEDEBUG=+heap, where closing them closed the caller's mutex): only
// handles that name the child are closed.
inline bool RunUnix(std::wstring commandLine) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    if (process.hThread && ::GetThreadId(process.hThread) == process.dwThreadId) ::CloseHandle(process.hThread);
    if (process.hProcess && ::GetProcessId(process.hProcess) == process.dwProcessId) ::CloseHandle(process.hProcess);
    return true;
}

// A symbolic link at `link` to `target`, made with CreateSymbolicLinkW. Wine
// 8 answers that call with success and makes nothing; there the link is made
// as the Unix symbolic link Wine shows Windows programs (by running ln
// through Wine's support for Unix programs). made() is false when neither
// works. The link itself is removed when the fixture goes away, never what
// it points to.
class TestSymbolicLink {
public:
    TestSymbolicLink(std::wstring link, const std::wstring& target, bool folder) : link_(std::move(link)) {
        const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
        if (::CreateSymbolicLinkW(link_.c_str(), target.c_str(), flags) && Present()) return;
        unixLink_ = UnixName(link_);
        const std::string unixTarget = UnixName(target);
        if (unixLink_.empty() || unixTarget.empty()) return;
        RunUnix(L"Z:\\bin\\ln -s " + QuotedUnix(unixTarget) + L" " + QuotedUnix(unixLink_));
        // A Unix child gives no handle to wait on: wait for its result.
        for (int i = 0; i < 1000 && !Present(); ++i) ::Sleep(10);
    }
    ~TestSymbolicLink() {
        if (!unixLink_.empty()) {
            RunUnix(L"Z:\\bin\\rm -f " + QuotedUnix(unixLink_));
            for (int i = 0; i < 1000 && Present(); ++i) ::Sleep(10);
        } else if (!::RemoveDirectoryW(link_.c_str())) {
            ::DeleteFileW(link_.c_str());
        }
    }
    TestSymbolicLink(const TestSymbolicLink&) = delete;
    TestSymbolicLink& operator=(const TestSymbolicLink&) = delete;

    bool made() const { return Present(); }

private:
    // The name has a directory entry (a dangling Unix link has none to Wine).
    bool Present() const {
        WIN32_FIND_DATAW data;
        const Nv::UniqueFind find(::FindFirstFileW(link_.c_str(), &data));
        return find.valid();
    }
    std::wstring link_;
    std::string unixLink_;
};

}  // namespace NvZelLogging::testing
