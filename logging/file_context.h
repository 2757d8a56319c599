#pragma once
// The log file context: turns record lines into a size-limited set of three
// rotating files (name.log, name.1.log, name.2.log), serialising writers of
// the same file across processes with a named mutex.
//
// Threads: not thread-safe; the logger calls it only under its own lock.
// Ownership: the context owns its Path, its File (and so the file handle),
// its mutex and its security attributes, and releases them when destroyed.

#include "logging/file_system.h"
#include "logging/log_config.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NvZelLogging {

// Lines in their order, as the file context takes them in one piece.
struct LineGroup {
    const std::string_view* lines = nullptr;
    size_t count = 0;
    bool empty() const { return count == 0; }
};

// Where a writer takes its groups of lines from, one after the other.
class LineGroups {
public:
    // The next group, empty when there is none. The lines of the group before
    // count as written (or dropped) from this call on, and may go away.
    virtual LineGroup Next() = 0;

protected:
    ~LineGroups() = default;
};

class FileContextBase {
public:
    FileContextBase(std::unique_ptr<FileSystem::Path> paths, std::wstring logNamespace, std::wstring product,
                    std::wstring component, uint32_t logFlags);
    virtual ~FileContextBase();
    FileContextBase(const FileContextBase&) = delete;
    FileContextBase& operator=(const FileContextBase&) = delete;

    // One-time set-up of identity, descriptors and folders; true when the
    // folders were made. Every later call returns false at once.
    virtual bool Initialize();
    // Deletes the oldest file of the family and moves each younger one up a
    // name, through handles opened once; see the diagram in the .cpp. False,
    // with every file left where it is, when the current file cannot be moved
    // away (held without delete sharing, a folder); a move that fails ends the rotation, so no file is replaced that
    // was not moved away first. True when the current file's name is free.
    virtual bool Rotate(uint32_t count);
    // Creates the log folder below root and sets basePath; false (basePath
    // empty) when a folder cannot be made.
    virtual bool BuildBasePath(const std::wstring& root, bool administrator);
    // basePath + ".log" for index 0, basePath + "." + index + ".log" otherwise.
    virtual std::wstring GetFileName(uint32_t index);

    const std::wstring& GetBasePath() const { return basePath; }
    // The names the family uses now: the first count + 1 indexes whose names
    // hold no link (a link is left where it is), each opened once for the
    // rotation. Empty when more than kMaxLinkedNames are links.
    struct Member {
        uint32_t index;
        FileSystem::OpenedEntry entry;
    };
    std::vector<Member> OpenFamily(uint32_t count);
    // The folders of basePath below the root are real folders at their names
    // and, in an administrator process, owned and writable by trusted
    // accounts only; checked again at every open (and so before every
    // rotation, which only an open starts).
    bool FoldersAreSafe();

    // A Warning for the log that the context met (a link left in place, an
    // unsafe folder), once each; empty when there is none. The logger writes
    // it once its own lock is free again.
    std::string TakeNotice();
    bool HasNotice() const { return !notice.empty(); }

    static constexpr uint32_t kMaxLinkedNames = 3;

protected:
    void Notice(std::string text);

    std::unique_ptr<FileSystem::Path> pathOps;
    std::wstring namespaceName;
    std::wstring productName;
    std::wstring componentName;
    uint32_t flags;
    bool initialised = false;
    std::wstring basePath;
    Nv::UniqueSecurityAttributes securityAttributes;
    bool isAdmin = false;
    bool useLocalNamespace = false;
    // Length of the root basePath was built below.
    size_t rootLength = 0;
    // The index the current file has while links hold lower names; set by
    // each rotation.
    uint32_t currentIndex = 0;
    // Names that hold an entry no open shows (Wine's dangling Unix links).
    std::vector<uint32_t> hiddenLinks;
    bool linkNoticed = false;
    std::string notice;
};

class FileContext : public FileContextBase {
public:
    FileContext(std::unique_ptr<FileSystem::Path> paths, std::wstring logNamespace, std::wstring product,
                std::wstring component, int32_t level, uint32_t logFlags);
    ~FileContext() override;

    // Re-reads "LogMaxSizeKB" on every call, then runs the one-time set-up
    // and creates the file lock; true only for a first call that set up.
    bool Initialize() override;
    // What a refresh of the logger takes: Initialize's result, "LogLevel" and
    // "DebugOutputLogging", the three settings read in one lookup.
    struct Refreshed {
        bool setUp;
        int32_t logLevel;
        bool debugOutput;
    };
    virtual Refreshed Refresh();
    // Appends one line; dropped when the file lock is not acquired within
    // 500 ms or the file cannot be opened. After such a time-out the lock is
    // waited for only kBusyLockShortWaitMs during kBusyLockBackOffMs: a lock
    // held by a hung process costs one long wait per period, not one per
    // record, and a healthy holder's short holds cost no record.
    virtual void Write(std::string_view line);
    // Appends lines in their order under one hold of the file lock: the size
    // is checked before every line, exactly as a Write per line would, and
    // the lines between two rotations go out in one WriteFile.
    void WriteLines(const std::string_view* lines, size_t count);
    // The same for every group that `groups` hands out, under one hold of the
    // file lock, until it hands out an empty group. When the lock is not
    // acquired, the first group is dropped and no other is asked for.
    void WriteGroups(LineGroups& groups) {
        if (WriteGroupsKeepingLock(groups)) ReleaseLock();
    }
    // WriteGroups without the release: true when the file lock was taken and
    // is still held, for ReleaseLock on the same thread. The lock's handle
    // does not change after Initialize, so the release needs no other lock
    // of the caller's, only the context alive.
    virtual bool WriteGroupsKeepingLock(LineGroups& groups);
    void ReleaseLock();
    virtual void Flush();
    // "LogLevel" with the initialisation level as default.
    virtual int32_t GetLogLevel();
    // "DebugOutputLogging" other than 0.
    virtual bool GetDebugOutput();
    // Opens, checks and rotates as needed; true when the file is open. After
    // a rotation or folder check that failed, the next try comes only after
    // kRetryAfterFailureMs; meanwhile a full file that is otherwise fine takes
    // the records up to a second limit rather than losing them.
    virtual bool EnsureOpen();
    // Frees the name at once: renames to path + "__delete_<tick>", then
    // deletes (or schedules the deletion of) the renamed file.
    virtual void RemoveFile(const std::wstring& path);
    // "Global\NvZelLogging_" (or "Local\...") + basePath with every backslash
    // turned into an underscore.
    virtual std::wstring GetMutexName(bool localNamespace);
    uint32_t GetMaxSizeBytes() const { return maxSizeBytes; }

    static constexpr DWORD kLockWaitMs = 500;
    static constexpr uint64_t kBusyLockBackOffMs = 10000;
    static constexpr DWORD kBusyLockShortWaitMs = 50;
    static constexpr uint64_t kRetryAfterFailureMs = 10000;

protected:
    // Waits for the file lock (acquired or abandoned) at most 500 ms, or
    // kBusyLockShortWaitMs within the back-off period after a time-out.
    bool AcquireMutex();
    // The wait on the file lock and the clock of the back-off, apart so that
    // a test can count the waits and pass the period without sleeping.
    virtual DWORD WaitForLock(DWORD timeoutMs);
    virtual uint64_t TickCount();
    // One group's lines, the file lock held.
    void AppendHeld(const std::string_view* lines, size_t count);

    int32_t defaultLevel;
    Nv::UniqueMutex mutex;
    uint32_t maxSizeBytes = 50000;
    std::unique_ptr<FileSystem::File> file;
    // WriteLines joins the lines of one WriteFile here; kept for its capacity.
    std::string joined;
    // When the last wait for the lock timed out; empty once it is acquired.
    std::optional<uint64_t> lockTimedOutAt;
    // When the last rotation or folder check failed; empty once one succeeds.
    std::optional<uint64_t> openFailedAt;
    // The open file is full, and writes on past the limit until the retry.
    bool writingOn = false;
    bool folderNoticed = false;
    // The folder check a write made before taking the lock, for its open.
    std::optional<bool> foldersChecked;

private:
    // The size limit from "LogMaxSizeKB", then Initialize's set-up.
    bool SetUp(uint32_t maxSizeKB);
    bool RetryPending();
    void CheckFoldersBeforeOpening();
};

// True for a namespace that is one plain folder name: not empty, not "." or
// "..", no control character or character Windows forbids in names, not
// ending in a dot or blank, not a reserved device name. Any other namespace
// selects the default-namespace folder, so the host cannot steer the folder.
bool IsPlainFolderName(const std::wstring& name);

// The log folder below root for a namespace and product:
// root\Norvesk\Log\product or root\Norvesk\KR\namespace\Log\product.
std::wstring LogFolder(const std::wstring& root, const std::wstring& namespaceName, const std::wstring& productName);

// The current log file ("...\component.log") this process would write for
// these arguments, computed as the set-up does but creating nothing. For
// tests and diagnostics that need to find the records.
std::wstring LogFileNameFor(const std::wstring& namespaceName, const std::wstring& productName,
                            const std::wstring& componentName, uint32_t flags);

}  // namespace NvZelLogging
