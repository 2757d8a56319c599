#pragma once
// The file-system calls of the log files, behind two small classes so that a
// test can replace them: Path for operations on names, File for one open file.
// Neither is thread-safe; the file context uses them under the logger's lock.
//
// Every change is made through a handle that was opened as the entry itself
// (never following a link) and checked: a name looked up twice is a race that
// a link swapped in between would win.

#include "common/unique_handle.h"

#include <aclapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace NvZelLogging::FileSystem {

// The platform calls that decide what a link does to the log files. Wine makes
// no Windows links (CreateSymbolicLinkW returns TRUE and makes nothing, on
// Wine 8 and 10) and cannot show an owner or a DACL that differs from its Unix
// mode bits, so a test puts a platform that does in their place.
struct Calls {
    HANDLE(WINAPI* createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    // Of the record, dwFileAttributes and nNumberOfLinks are read.
    BOOL(WINAPI* getFileInformation)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
    // Asked for OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION only.
    DWORD(WINAPI* getSecurityInfo)
    (HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*, PACL*, PSECURITY_DESCRIPTOR*);
};

// CreateFileW, the attributes and link count (GetFileInformationByHandleEx),
// the owner and DACL (GetKernelObjectSecurity).
const Calls& WindowsCalls();

class File {
public:
    explicit File(const Calls& platformCalls = WindowsCalls()) : calls(platformCalls) {}
    virtual ~File();  // closes the handle if open
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // True at once if already open. Otherwise opens an existing file
    // (OPEN_EXISTING) or creates a missing one (CREATE_NEW, with the security
    // attributes), read and write, sharing read, write and delete, never
    // following a link, and validates; on failure the file is closed again
    // and false returned. A name that is neither (a dangling link) fails.
    virtual bool Open(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes);
    virtual void Close();
    // One WriteFile at the current position; write errors are not detected.
    virtual void Write(const void* bytes, uint32_t length);
    // Moves to the end; the new position, that is the size (all 64 bits, so a
    // file past 4 GiB counts as full), or 0 when closed or on failure.
    virtual uint64_t SeekToEnd();
    virtual void Flush();
    virtual bool IsOpen();
    // False when the file starts with the UTF-16 little-endian byte-order mark.
    virtual bool IsNarrow();
    // The last Open found the name taken by an entry it could neither open
    // nor replace (Wine shows a dangling Unix link as nothing at all).
    virtual bool MetHiddenEntry();
    // False when closed, when the file has more than one hard link, or when
    // it is a link or resolves to another place; reads the first two bytes
    // to decide IsNarrow.
    virtual bool Validate();

protected:
    const Calls& calls;
    bool narrow = true;
    bool hidden = false;
    Nv::UniqueFile handle;
    std::wstring openedPath;
};

// What stands at a name, judged without following a link.
enum class Entry {
    Missing,
    File,
    Folder,
    // A reparse point opened as itself.
    Link,
    // Opened without following links, the name still ends up elsewhere (Wine
    // follows Unix symbolic links whatever the flags).
    Redirected,
    // It cannot be opened for deletion (held without delete sharing, or no
    // right), so it cannot be moved away now either.
    Locked,
};

// An entry opened as itself with delete access, and what it is. Renames and
// deletions go through `handle`, so they reach the entry that was judged.
struct OpenedEntry {
    Entry kind = Entry::Missing;
    Nv::UniqueFile handle;
};

class Path {
public:
    explicit Path(const Calls& platformCalls = WindowsCalls()) : calls(platformCalls) {}
    virtual ~Path() = default;
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    virtual std::unique_ptr<File> NewFile();
    // A directory entry of that name exists and is not a directory.
    virtual bool FileExists(const std::wstring& path);
    // Creates every missing folder of path whose separator is at or after
    // startIndex; a folder that is a reparse point (junction, symbolic link)
    // is replaced by a real, empty folder, unless removing it would reach its
    // target. A folder another process made meanwhile counts as made. False
    // when a folder cannot be made.
    virtual bool CreateDirectories(const std::wstring& path, size_t startIndex,
                                   SECURITY_ATTRIBUTES* securityAttributes);
    // True when every folder of path from startIndex on is a real folder at
    // its own name (no link, no junction, not moved elsewhere) and, with
    // checkOwners, owned by LocalSystem, Administrators or this process's own
    // account with no other account allowed to write or delete in it. Every
    // doubt (a folder or its parent that cannot be opened or named) is false.
    virtual bool CheckFolders(const std::wstring& path, size_t startIndex, bool checkOwners);
    // Renames the file `from` to `to` through one handle; false when `from`
    // is not a plain file or `to` is taken by anything but a plain file (which
    // is then replaced).
    virtual bool Move(const std::wstring& from, const std::wstring& to);
    // Deletes a plain file: renames it to a name of its own first (path +
    // "__delete_" + tick), so its name is free at once even while others hold
    // it open, then marks it for deletion. Links and folders are left alone.
    // A file that cannot be opened for deletion is scheduled for deletion at
    // the next restart, in administrator and LocalSystem processes only, once
    // per name; that entry is withdrawn once a later deletion succeeds.
    virtual void Delete(const std::wstring& path);
    // Opens the entry itself for deletion (never following a link) to tell
    // what it is and whether it could be moved away now.
    virtual Entry Examine(const std::wstring& path);
    // The same, keeping the handle for the rename or deletion that follows.
    virtual OpenedEntry OpenEntry(const std::wstring& path);
    // Renames an opened entry to the full name `to`, replacing a file there
    // only with `replace`. Through SetFileInformationByHandle (FileRenameInfo).
    virtual bool Rename(HANDLE entry, const std::wstring& to, bool replace);
    // Marks an opened entry for deletion (FileDispositionInfo): it goes when
    // its last handle closes, which on Windows 7 and 8.1 may be much later.
    virtual bool MarkDeleted(HANDLE entry);
    // Delete's work for a plain file opened by OpenEntry at path; true when
    // the name is free.
    virtual bool Remove(const std::wstring& path, HANDLE entry);

protected:
    // The single calls CreateDirectories is made of; INVALID_FILE_ATTRIBUTES
    // when the entry is missing.
    virtual DWORD GetAttributes(const std::wstring& path);
    virtual bool MakeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes);
    // Removes the directory entry itself, not what a reparse point leads to.
    virtual bool RemoveEntry(const std::wstring& path, DWORD attributes);
    // A real folder (not a reparse point) stands at path.
    bool IsPlainFolder(const std::wstring& path);
    // MOVEFILE_DELAY_UNTIL_REBOOT "can be used only if the process is in the
    // context of a user who belongs to the administrators group or the
    // LocalSystem account" (MoveFileExW).
    virtual bool MayScheduleRestartDeletion();
    // The restart list's own calls: a deletion of path added, or withdrawn.
    virtual void ScheduleRestartDeletion(const std::wstring& path);
    virtual void WithdrawRestartDeletion(const std::wstring& path);

    const Calls& calls;

private:
    int mayScheduleRestartDeletion = -1;  // unknown until first asked
    // Names this process knows the restart list deletes: asked once each, not
    // read again at every rotation.
    std::vector<std::wstring> scheduledForRestart;
};

// True when handle, opened by the name path, is really the entry at that
// name: its final path is its parent folder's final path plus the leaf.
// False when either cannot be told.
bool IsAtItsName(HANDLE handle, const std::wstring& path, const Calls& calls = WindowsCalls());

// Whether a folder with this owner and DACL may hold an administrator
// process's log files: the owner is LocalSystem, Administrators or `self`, and
// no allowing entry that applies to the folder itself gives any other account
// a right to write, delete or change it. A null DACL (everyone may do
// anything) or an entry of a kind not understood is refused.
bool IsTrustedFolderSecurity(PSID owner, PACL dacl, PSID self);

// The restart list of MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT (HKLM, a
// REG_MULTI_SZ of source and target pairs; an empty target deletes).
inline constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr wchar_t kPendingRenamesValue[] = L"PendingFileRenameOperations";

}  // namespace NvZelLogging::FileSystem
