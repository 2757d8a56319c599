#include "logging/file_system.h"

#include <vector>

namespace NvZelLogging::FileSystem {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The handle's path as the file system resolved it ("\\?\C:\..."); empty
// when the platform cannot tell.
std::wstring FinalPath(HANDLE handle) {
    const DWORD needed = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (needed == 0) return {};
    std::wstring path(needed, L'\0');
    const DWORD written = ::GetFinalPathNameByHandleW(handle, path.data(), needed,
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (written == 0 || written >= needed) return {};
    path.resize(written);
    return path;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The sources the restart list deletes (pairs whose target is empty), with
// the "\??\" prefix the list stores them under removed.
std::vector<std::wstring> PendingDeletions() {
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key.get(), kPendingRenamesValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return {};
    std::vector<wchar_t> block(size / sizeof(wchar_t) + 2, L'\0');
    DWORD readSize = static_cast<DWORD>((block.size() - 2) * sizeof(wchar_t));
    if (::RegQueryValueExW(key.get(), kPendingRenamesValue, nullptr, &type, reinterpret_cast<BYTE*>(block.data()),
                           &readSize) != ERROR_SUCCESS)
        return {};
    std::vector<std::wstring> strings;
    const size_t units = readSize / sizeof(wchar_t);
    for (size_t at = 0; at < units;) {
        std::wstring text(block.data() + at);
        at += text.size() + 1;
        strings.push_back(std::move(text));
    }
    std::vector<std::wstring> deletions;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) {
        if (!strings[i + 1].empty()) continue;
        std::wstring source = strings[i];
        if (source.rfind(L"\\??\\", 0) == 0) source.erase(0, 4);
        deletions.push_back(std::move(source));
    }
    return deletions;
}

bool IsDeletionPending(const std::wstring& path) {
    for (const std::wstring& pending : PendingDeletions())
        if (SameName(pending, path)) return true;
    return false;
}

}  // namespace

bool IsAtItsName(HANDLE handle, const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos || separator + 1 == path.size()) return true;
    // "C:\name" has the root "C:\" as its parent, not the drive-relative "C:".
    const std::wstring parentName = path.substr(0, separator == 2 && path[1] == L':' ? 3 : separator);
    const Nv::UniqueFile parent(::CreateFileW(parentName.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent) return true;
    const std::wstring entryFinal = FinalPath(handle);
    std::wstring expected = FinalPath(parent.get());
    if (entryFinal.empty() || expected.empty()) return true;
    if (expected.back() != L'\\') expected += L'\\';
    return SameName(expected + path.substr(separator + 1), entryFinal);
}

File::~File() = default;

bool File::Open(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes) {
    if (IsOpen()) return true;
    narrow = true;
    openedPath = path;
    // The link itself, not its target, is opened; Validate then refuses it.
    handle.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, securityAttributes, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!Validate()) {
        Close();
        return false;
    }
    return true;
}

void File::Close() { handle.reset(); }

void File::Write(const void* bytes, uint32_t length) {
    if (!IsOpen()) return;
    DWORD written = 0;
    ::WriteFile(handle.get(), bytes, length, &written, nullptr);
}

uint64_t File::SeekToEnd() {
    if (!IsOpen()) return 0;
    LARGE_INTEGER position = {};
    if (!::SetFilePointerEx(handle.get(), LARGE_INTEGER{}, &position, FILE_END)) return 0;
    return static_cast<uint64_t>(position.QuadPart);
}

void File::Flush() {
    if (IsOpen()) ::FlushFileBuffers(handle.get());
}

bool File::IsOpen() { return handle.valid(); }

bool File::IsNarrow() { return narrow; }

bool File::Validate() {
    if (!IsOpen()) return false;
    // A second hard link, a reparse point or a name that resolves elsewhere
    // would let our writes land in a file we did not choose.
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(handle.get(), &info) || info.nNumberOfLinks > 1 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsAtItsName(handle.get(), openedPath))
        return false;
    unsigned char head[2] = {};
    DWORD read = 0;
    if (::ReadFile(handle.get(), head, sizeof head, &read, nullptr) && read == 2 && head[0] == 0xFF && head[1] == 0xFE)
        narrow = false;
    return true;
}

std::unique_ptr<File> Path::NewFile() { return std::make_unique<File>(); }

bool Path::FileExists(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    const Nv::UniqueFind find(::FindFirstFileW(path.c_str(), &data));
    return find.valid() && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool Path::CreateDirectories(const std::wstring& path, size_t startIndex, SECURITY_ATTRIBUTES* securityAttributes) {
    size_t separator = path.find(L'\\', startIndex);
    for (;;) {
        const std::wstring folder = path.substr(0, separator);
        const DWORD attributes = GetAttributes(folder);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Another process starting at the same moment may make it between
            // our look and our try: a real folder there by then is as good.
            if (!MakeDirectory(folder, securityAttributes) && !IsPlainFolder(folder)) return false;
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A junction or link could send the log files anywhere: replace
            // it, but not where removing it would remove its target instead.
            if (Examine(folder) == Entry::Redirected) return false;
            if (!RemoveEntry(folder, attributes) && !IsPlainFolder(folder)) return false;
            if (!IsPlainFolder(folder) && !MakeDirectory(folder, securityAttributes) && !IsPlainFolder(folder))
                return false;
        }
        if (separator == std::wstring::npos) return true;
        separator = path.find(L'\\', separator + 1);
    }
}

bool Path::Move(const std::wstring& from, const std::wstring& to) {
    // Wine follows Unix symbolic links when renaming: the target would move.
    if (Examine(from) == Entry::Redirected || Examine(to) == Entry::Redirected) return false;
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void Path::Delete(const std::wstring& path) {
    // Wine follows Unix symbolic links when deleting: the target would go.
    if (Examine(path) == Entry::Redirected) return;
    if (::DeleteFileW(path.c_str())) return;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    // A rotation that cannot delete the oldest file tries again at every
    // record: one restart entry per name keeps the list from growing.
    if (!IsDeletionPending(path)) ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

Entry Path::Examine(const std::wstring& path) {
    // Delete access is what a move needs: refused while another handle
    // denies delete sharing.
    const Nv::UniqueFile entry(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                             nullptr));
    if (!entry) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Entry::Missing : Entry::Locked;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(entry.get(), &info)) return Entry::Locked;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Entry::Link;
    if (!IsAtItsName(entry.get(), path)) return Entry::Redirected;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Entry::Folder : Entry::File;
}

DWORD Path::GetAttributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

bool Path::MakeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes) {
    return ::CreateDirectoryW(path.c_str(), securityAttributes) != FALSE;
}

bool Path::IsPlainFolder(const std::wstring& path) {
    const DWORD attributes = GetAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool Path::RemoveEntry(const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ::RemoveDirectoryW(path.c_str()) != FALSE;
    return ::DeleteFileW(path.c_str()) != FALSE;
}

}  // namespace NvZelLogging::FileSystem
