#pragma once
// The file-system calls of the log files, behind two small classes so that a
// test can replace them: Path for operations on names, File for one open file.
// Neither is thread-safe; the file context uses them under the logger's lock.

#include "common/unique_handle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace NvZelLogging::FileSystem {

class File {
public:
    File() = default;
    virtual ~File();  // closes the handle if open
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // True at once if already open. Otherwise opens (OPEN_ALWAYS, read and
    // write, sharing read, write and delete, never following a link) and
    // validates; on failure the file is closed again and false returned.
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
    // False when closed, when the file has more than one hard link, or when
    // it is a link or resolves to another place; reads the first two bytes
    // to decide IsNarrow.
    virtual bool Validate();

protected:
    bool narrow = true;
    Nv::UniqueFile handle;
    std::wstring openedPath;
};

// What stands at a name, judged without following a link.
enum class Entry {
    Missing,
    File,
    Folder,
    // A reparse point opened as itself: moving or deleting it acts on the
    // link, never on its target.
    Link,
    // Opened without following links, the name still ends up elsewhere (Wine
    // follows Unix symbolic links whatever the flags): moving, deleting or
    // writing it would reach the target.
    Redirected,
    // It cannot be opened for deletion (held without delete sharing, or no
    // right), so it cannot be moved away now either.
    Locked,
};

class Path {
public:
    Path() = default;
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
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING; refused (false) when either
    // name is Redirected, since the move would then reach a link's target.
    virtual bool Move(const std::wstring& from, const std::wstring& to);
    // DeleteFileW; nothing when the name is Redirected. A file that cannot be
    // deleted now (other than not found) is scheduled for deletion at the
    // next restart, once: a name the pending list already deletes is not
    // added again.
    virtual void Delete(const std::wstring& path);
    // Opens the entry itself for deletion (never following a link) to tell
    // what it is and whether it could be moved away now.
    virtual Entry Examine(const std::wstring& path);

protected:
    // The single calls CreateDirectories is made of; INVALID_FILE_ATTRIBUTES
    // when the entry is missing.
    virtual DWORD GetAttributes(const std::wstring& path);
    virtual bool MakeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes);
    // Removes the directory entry itself, not what a reparse point leads to.
    virtual bool RemoveEntry(const std::wstring& path, DWORD attributes);
    // A real folder (not a reparse point) stands at path.
    bool IsPlainFolder(const std::wstring& path);
};

// True when handle, opened by the name path, is really the entry at that
// name: its final path is its parent folder's final path plus the leaf. False
// only when both paths are known and differ.
bool IsAtItsName(HANDLE handle, const std::wstring& path);

// The restart list of MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT (HKLM, a
// REG_MULTI_SZ of source and target pairs; an empty target deletes).
inline constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr wchar_t kPendingRenamesValue[] = L"PendingFileRenameOperations";

}  // namespace NvZelLogging::FileSystem
