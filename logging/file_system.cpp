#include "logging/file_system.h"

#include "logging/log_config.h"

#include <sddl.h>

#include <algorithm>

namespace NvZelLogging::FileSystem {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The entry itself, never what a link leads to; folders need backup semantics.
constexpr DWORD kAsItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// The handle's path as the file system resolved it ("\\?\C:\..."); empty
// when the platform cannot tell. Asked into a buffer of MAX_PATH first: each
// call resolves the name again, a few server requests under Wine.
std::wstring FinalPath(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD result = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
        if (result == 0) return {};
        if (result < path.size()) {
            path.resize(result);
            return path;
        }
        path.resize(result);  // the size it needs, its terminating zero included
    }
    return {};
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring Child(std::wstring folder, const std::wstring& leaf) {
    if (folder.empty() || folder.back() != L'\\') folder += L'\\';
    return folder + leaf;
}

// The strings of the restart list; empty when it cannot be read.
std::vector<std::wstring> ReadRestartList() {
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
    return strings;
}

// The list stores sources as "\??\C:\...".
bool IsDeletionOf(const std::wstring& source, const std::wstring& target, const std::wstring& path) {
    if (!target.empty()) return false;
    return SameName(source.rfind(L"\\??\\", 0) == 0 ? source.substr(4) : source, path);
}

bool IsDeletionPending(const std::wstring& path) {
    const std::vector<std::wstring> list = ReadRestartList();
    for (size_t i = 0; i + 1 < list.size(); i += 2)
        if (IsDeletionOf(list[i], list[i + 1], path)) return true;
    return false;
}

// The process user's SID, kept in `buffer`; null on failure.
PSID ProcessUser(std::vector<BYTE>& buffer) {
    Nv::UniqueKernelHandle token;
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return nullptr;
    token.reset(raw);
    // Room for any SID first: one query where a size query came before.
    buffer.resize(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(TOKEN_USER)) return nullptr;
        buffer.resize(size);
        if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return nullptr;
    }
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

bool IsLocalSystem() {
    std::vector<BYTE> buffer;
    const PSID user = ProcessUser(buffer);
    return user && ::IsWellKnownSid(user, WinLocalSystemSid);
}

}  // namespace

// The fields the checks read, the attributes and the link count, from two
// queries of the file itself; the others stay zero. GetFileInformationByHandle
// also asks for the volume's serial number, which Wine 8 and 10 answer through
// their mount manager: ten server requests a call.
BOOL WINAPI GetAttributesAndLinks(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
    FILE_BASIC_INFO basic = {};
    FILE_STANDARD_INFO standard = {};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return FALSE;
    *info = {};
    info->dwFileAttributes = basic.FileAttributes;
    info->nNumberOfLinks = standard.NumberOfLinks;
    return TRUE;
}

// GetSecurityInfo's owner and DACL of a handle (the descriptor freed with
// LocalFree), from one query into a buffer of the usual size where
// GetSecurityInfo asks for the size first: one Wine server request less.
DWORD WINAPI GetOwnerAndDacl(HANDLE handle, SE_OBJECT_TYPE, SECURITY_INFORMATION wanted, PSID* owner, PSID*, PACL* dacl,
                             PACL*, PSECURITY_DESCRIPTOR* descriptor) {
    DWORD size = 1024;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Nv::UniqueLocal buffer(::LocalAlloc(LMEM_FIXED, size));
        if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
        DWORD needed = 0;
        if (!::GetKernelObjectSecurity(handle, wanted, buffer.get(), size, &needed)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_INSUFFICIENT_BUFFER || needed <= size) return error;
            size = needed;
            continue;
        }
        BOOL present = FALSE, defaulted = FALSE;
        PACL list = nullptr;
        if (!::GetSecurityDescriptorOwner(buffer.get(), owner, &defaulted) ||
            !::GetSecurityDescriptorDacl(buffer.get(), &present, &list, &defaulted))
            return ::GetLastError();
        *dacl = present ? list : nullptr;
        *descriptor = buffer.release();
        return ERROR_SUCCESS;
    }
    return ERROR_INSUFFICIENT_BUFFER;
}

const Calls& WindowsCalls() {
    static const Calls calls = {&::CreateFileW, &GetAttributesAndLinks, &GetOwnerAndDacl};
    return calls;
}

bool IsAtItsName(HANDLE handle, const std::wstring& path, const Calls& calls) {
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos || separator + 1 == path.size()) return false;
    // "C:\name" has the root "C:\" as its parent, not the drive-relative "C:".
    const std::wstring parentName = path.substr(0, separator == 2 && path[1] == L':' ? 3 : separator);
    const Nv::UniqueFile parent(calls.createFile(parentName.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent) return false;
    const std::wstring entryFinal = FinalPath(handle);
    const std::wstring parentFinal = FinalPath(parent.get());
    if (entryFinal.empty() || parentFinal.empty()) return false;
    return SameName(Child(parentFinal, path.substr(separator + 1)), entryFinal);
}

bool IsTrustedFolderSecurity(PSID owner, PACL dacl, PSID self) {
    // Everything that lets an account put, remove or redirect an entry here.
    constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                          FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                          GENERIC_ALL;
    const auto trusted = [self](PSID sid) {
        return ::IsValidSid(sid) &&
               (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                // Creator entries never match a token on the object itself;
                // OWNER RIGHTS is the (trusted) owner.
                ::IsWellKnownSid(sid, WinCreatorOwnerSid) || ::IsWellKnownSid(sid, WinCreatorGroupSid) ||
                ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) || (self && ::EqualSid(sid, self)));
    };
    if (!owner || !trusted(owner) || !dacl) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChangeRights) && !trusted(const_cast<DWORD*>(&allowed->SidStart))) return false;
    }
    return true;
}

File::~File() = default;

bool File::Open(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes) {
    if (IsOpen()) return true;
    narrow = true;
    hidden = false;
    openedPath = path;
    // Never OPEN_ALWAYS: through a dangling link it would create the link's
    // target. An existing entry is opened as itself (Validate refuses a link);
    // only a name that holds nothing is created, and CREATE_NEW fails on a
    // name a link holds.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    handle.reset(calls.createFile(path.c_str(), kAccess, kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr));
    if (!handle && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        handle.reset(
            calls.createFile(path.c_str(), kAccess, kShareAll, securityAttributes, CREATE_NEW, kFlags, nullptr));
        // Another process made it meanwhile: open what it made.
        if (!handle && ::GetLastError() == ERROR_FILE_EXISTS) {
            handle.reset(calls.createFile(path.c_str(), kAccess, kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr));
            // Neither there nor free: Wine's dangling Unix link.
            hidden = !handle && ::GetLastError() == ERROR_FILE_NOT_FOUND;
        }
    }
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

bool File::MetHiddenEntry() { return hidden; }

bool File::Validate() {
    if (!IsOpen()) return false;
    // A second hard link, a reparse point or a name that resolves elsewhere
    // would let our writes land in a file we did not choose.
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!calls.getFileInformation(handle.get(), &info) || info.nNumberOfLinks > 1 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        !IsAtItsName(handle.get(), openedPath, calls))
        return false;
    unsigned char head[2] = {};
    DWORD read = 0;
    if (::ReadFile(handle.get(), head, sizeof head, &read, nullptr) && read == 2 && head[0] == 0xFF && head[1] == 0xFE)
        narrow = false;
    return true;
}

std::unique_ptr<File> Path::NewFile() { return std::make_unique<File>(calls); }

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

bool Path::CheckFolders(const std::wstring& path, size_t startIndex, bool checkOwners) {
    if (startIndex == 0 || startIndex > path.size()) return false;
    // The root is where the configuration points, links included; below it
    // the last folder must resolve to the root's place plus the names between
    // them, so no folder on the way is a link or leads elsewhere. One final
    // path at each end: every call here meets the one Wine server that every
    // other writer waits on.
    const std::wstring rootName = path.substr(0, startIndex - 1);
    const Nv::UniqueFile root(calls.createFile(rootName.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::wstring rootFinal = root ? FinalPath(root.get()) : std::wstring();
    if (rootFinal.empty()) return false;
    std::vector<BYTE> selfBuffer;
    PSID self = checkOwners ? ProcessUser(selfBuffer) : nullptr;
    for (size_t start = startIndex;;) {
        const size_t separator = path.find(L'\\', start);
        const std::wstring folder = path.substr(0, separator);
        const Nv::UniqueFile entry(calls.createFile(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                                                    nullptr, OPEN_EXISTING, kAsItself, nullptr));
        if (!entry) return false;
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!calls.getFileInformation(entry.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return false;
        if (checkOwners) {
            PSID owner = nullptr;
            PACL dacl = nullptr;
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (calls.getSecurityInfo(entry.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                      nullptr, &descriptor) != ERROR_SUCCESS)
                return false;
            const Nv::UniqueLocal held(descriptor);
            if (!IsTrustedFolderSecurity(owner, dacl, self)) return false;
        }
        if (separator == std::wstring::npos) {
            const std::wstring final = FinalPath(entry.get());
            return !final.empty() && SameName(Child(rootFinal, path.substr(startIndex)), final);
        }
        start = separator + 1;
    }
}

OpenedEntry Path::OpenEntry(const std::wstring& path) {
    OpenedEntry opened;
    // Delete access is what a rename needs: refused while another handle
    // denies delete sharing.
    opened.handle.reset(calls.createFile(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                         OPEN_EXISTING, kAsItself, nullptr));
    if (!opened.handle) {
        const DWORD error = ::GetLastError();
        opened.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Entry::Missing : Entry::Locked;
        return opened;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!calls.getFileInformation(opened.handle.get(), &info))
        opened.kind = Entry::Locked;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        opened.kind = Entry::Link;
    else if (!IsAtItsName(opened.handle.get(), path, calls))
        opened.kind = Entry::Redirected;
    else
        opened.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Entry::Folder : Entry::File;
    return opened;
}

Entry Path::Examine(const std::wstring& path) { return OpenEntry(path).kind; }

bool Path::Rename(HANDLE entry, const std::wstring& to, bool replace) {
    // FILE_RENAME_INFO ends in the name; FileNameLength counts its bytes
    // without the terminating zero, which some paths of the platform read
    // all the same. A full name: Wine 8 and 10 resolve a bare leaf against
    // the current folder, not the file's own.
    const size_t nameBytes = to.size() * sizeof(wchar_t);
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::copy(to.begin(), to.end(), info->FileName);
    return ::SetFileInformationByHandle(entry, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != FALSE;
}

bool Path::MarkDeleted(HANDLE entry) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

bool Path::Move(const std::wstring& from, const std::wstring& to) {
    const OpenedEntry source = OpenEntry(from);
    if (source.kind != Entry::File) return false;
    const Entry target = Examine(to);
    if (target != Entry::Missing && target != Entry::File) return false;
    return Rename(source.handle.get(), to, target == Entry::File);
}

void Path::Delete(const std::wstring& path) {
    const OpenedEntry entry = OpenEntry(path);
    if (entry.kind == Entry::Locked) ScheduleRestartDeletion(path);
    if (entry.kind == Entry::File) Remove(path, entry.handle.get());
}

bool Path::Remove(const std::wstring& path, HANDLE entry) {
    // A deleted file keeps its name until its last handle closes (Windows 7,
    // 8.1 and volumes without POSIX deletion, as Wine): renamed first, the
    // name is free for the rotation at once. The tick makes the name unique;
    // a name already taken (two deletions in one tick) takes the next.
    const uint64_t tick = ::GetTickCount64();
    std::wstring doomed;
    for (uint64_t n = 0; n < 8 && doomed.empty(); ++n) {
        const std::wstring candidate = path + L"__delete_" + std::to_wstring(tick + n);
        if (Rename(entry, candidate, false)) doomed = candidate;
    }
    if (!MarkDeleted(entry)) {
        ScheduleRestartDeletion(doomed.empty() ? path : doomed);
        return !doomed.empty();
    }
    if (doomed.empty()) return false;
    // The name is free now: a restart entry for it would delete whatever
    // newer file then has it.
    WithdrawRestartDeletion(path);
    return true;
}

bool Path::MayScheduleRestartDeletion() {
    if (mayScheduleRestartDeletion < 0) mayScheduleRestartDeletion = (IsAdministrator() || IsLocalSystem()) ? 1 : 0;
    return mayScheduleRestartDeletion == 1;
}

void Path::ScheduleRestartDeletion(const std::wstring& path) {
    for (const std::wstring& known : scheduledForRestart)
        if (SameName(known, path)) return;
    if (!MayScheduleRestartDeletion()) return;
    // Asked once per name: another process may have listed it already.
    if (IsDeletionPending(path) || ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        scheduledForRestart.push_back(path);
}

void Path::WithdrawRestartDeletion(const std::wstring& path) {
    const auto known = std::find_if(scheduledForRestart.begin(), scheduledForRestart.end(),
                                    [&](const std::wstring& name) { return SameName(name, path); });
    if (known == scheduledForRestart.end()) return;
    scheduledForRestart.erase(known);
    const std::vector<std::wstring> list = ReadRestartList();
    std::wstring kept;
    bool removed = false;
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        if (IsDeletionOf(list[i], list[i + 1], path)) {
            removed = true;
            continue;
        }
        kept += list[i] + L'\0' + list[i + 1] + L'\0';
    }
    if (!removed) return;
    Nv::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return;
    if (kept.empty()) {
        ::RegDeleteValueW(key.get(), kPendingRenamesValue);
        return;
    }
    kept += L'\0';
    ::RegSetValueExW(key.get(), kPendingRenamesValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                     static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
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
