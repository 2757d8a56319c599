/*
 * Gives a test a uniquely named folder that lives as long as its object, and offers free functions
 * to delete a tree and to read or write a whole file. Setup failures throw, while deletion ignores
 * errors so that it can run in destructors and on paths that do not exist.
 */
#include "testsupport/temp_folder.h"
#include "testsupport/unique_name.h"

#include <windows.h>

#include "common/unique_handle.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

TempFolder::TempFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    // A result above MAX_PATH is the size that would be needed, not a written path.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    path_ = std::wstring(temp) + UniqueName(L"kivotest_");
    // Clears what an earlier run may have left under the same name, since CreateDirectoryW fails
    // on an existing folder.
    RemoveTree(path_);
    if (!::CreateDirectoryW(path_.c_str(), nullptr)) throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() { RemoveTree(path_); }

void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    const Nv::UniqueFind find(::FindFirstFileW((path + L"\\*").c_str(), &data));
    if (find) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            // Recurses into real directories only; a junction or directory link is not entered, so
            // the walk does not list what it points to.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                RemoveTree(child);
            } else {
                ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(find.get(), &data));
    }
    ::RemoveDirectoryW(path.c_str());
}

std::string ReadFileBytes(const std::wstring& path) {
    // Sharing all access lets a file be read while its writer still has it open, as
    // LogCapture::Lines does with a live log. A file that cannot be opened reads as empty, which
    // also covers rotated logs that do not exist yet.
    const Nv::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    if (!file) return {};
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
    return bytes;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    const Nv::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file) throw std::runtime_error("cannot create a file");
    DWORD written = 0;
    ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace testsupport
