#include "logging/file_system.h"

namespace NvZelLogging::FileSystem {

File::~File() = default;

bool File::Open(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes) {
    if (IsOpen()) return true;
    narrow = true;
    handle.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, securityAttributes, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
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

uint32_t File::SeekToEnd() {
    if (!IsOpen()) return 0;
    LARGE_INTEGER position = {};
    if (!::SetFilePointerEx(handle.get(), LARGE_INTEGER{}, &position, FILE_END)) return 0;
    return static_cast<uint32_t>(position.QuadPart);
}

void File::Flush() {
    if (IsOpen()) ::FlushFileBuffers(handle.get());
}

bool File::IsOpen() { return handle.valid(); }

bool File::IsNarrow() { return narrow; }

bool File::Validate() {
    if (!IsOpen()) return false;
    // A second hard link would let our writes land in a file we did not choose.
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(handle.get(), &info) || info.nNumberOfLinks > 1) return false;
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
            if (!MakeDirectory(folder, securityAttributes)) return false;
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A junction or link could send the log files anywhere: replace it.
            if (!RemoveEntry(folder, attributes) || !MakeDirectory(folder, securityAttributes)) return false;
        }
        if (separator == std::wstring::npos) return true;
        separator = path.find(L'\\', separator + 1);
    }
}

bool Path::Move(const std::wstring& from, const std::wstring& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

void Path::Delete(const std::wstring& path) {
    if (::DeleteFileW(path.c_str())) return;
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

DWORD Path::GetAttributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

bool Path::MakeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes) {
    return ::CreateDirectoryW(path.c_str(), securityAttributes) != FALSE;
}

bool Path::RemoveEntry(const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ::RemoveDirectoryW(path.c_str()) != FALSE;
    return ::DeleteFileW(path.c_str()) != FALSE;
}

}  // namespace NvZelLogging::FileSystem
