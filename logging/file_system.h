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
    // write, sharing read, write and delete) and validates; on failure the
    // file is closed again and false returned.
    virtual bool Open(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes);
    virtual void Close();
    // One WriteFile at the current position; write errors are not detected.
    virtual void Write(const void* bytes, uint32_t length);
    // Moves to the end; the new position, that is the size (low 32 bits), or 0
    // when closed or on failure.
    virtual uint32_t SeekToEnd();
    virtual void Flush();
    virtual bool IsOpen();
    // False when the file starts with the UTF-16 little-endian byte-order mark.
    virtual bool IsNarrow();
    // False when closed or when the file has more than one hard link; reads
    // the first two bytes to decide IsNarrow.
    virtual bool Validate();

protected:
    bool narrow = true;
    Nv::UniqueFile handle;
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
    // is replaced by a real, empty folder. False when a folder cannot be made.
    virtual bool CreateDirectories(const std::wstring& path, size_t startIndex, SECURITY_ATTRIBUTES* securityAttributes);
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING.
    virtual bool Move(const std::wstring& from, const std::wstring& to);
    // DeleteFileW; a file that cannot be deleted now (other than not found)
    // is scheduled for deletion at the next restart.
    virtual void Delete(const std::wstring& path);

protected:
    // The single calls CreateDirectories is made of; INVALID_FILE_ATTRIBUTES
    // when the entry is missing.
    virtual DWORD GetAttributes(const std::wstring& path);
    virtual bool MakeDirectory(const std::wstring& path, SECURITY_ATTRIBUTES* securityAttributes);
    // Removes the directory entry itself, not what a reparse point leads to.
    virtual bool RemoveEntry(const std::wstring& path, DWORD attributes);
};

}  // namespace NvZelLogging::FileSystem
