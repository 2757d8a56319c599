#pragma once
// The logger behind the NvZelLog_* front end: level check, message
// formatting, the record line, the debugger mirror and the hand-over to the
// file context, plus the start, end and auto-close lines.
//
// Threads: every operation may be called from any thread. The level check
// (DropsRecord, inline below) reads the threshold and the low half of the
// last refresh's tick without the lock, so a filtered record costs a
// tick-count read and two comparisons. `lock` serialises initialisation,
// settings refresh (at most once a minute, on the thread that logs), end,
// flush and every hand-over of a line to the file context; formatting and
// the debugger mirror run outside it.
// Errors: nothing is reported or thrown to the caller; the write,
// initialise, end, flush and destroy operations restore the caller's
// last-error value.

#include "common/platform_locks.h"
#include "logging/file_context.h"
#include "logging/group_commit.h"
#include "logging/nv_zel_log.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace NvZelLogging {

class Logger {
public:
    // The level check's state is the logger's own, or `sharedGate` (the
    // process logger's, which the front end reads inline).
    explicit Logger(LevelGate* sharedGate = nullptr) : gate(sharedGate ? *sharedGate : ownGate) {}
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void InitializeA(const char* namespaceName, const char* productName, const char* componentName,
                             int32_t level, uint32_t flags) = 0;
    virtual void InitializeW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                             int32_t level, uint32_t flags) = 0;
    virtual void Uninitialize() = 0;
    virtual void Flush() = 0;
    virtual void WriteW(int32_t level, const char* tag, const wchar_t* format, va_list args) = 0;
    virtual void WriteA(int32_t level, const char* tag, const char* format, va_list args)
        NV_ZEL_LOG_NARROW_FORMAT(4, 0) = 0;
    virtual bool IsEnabled(int32_t level);
    // The level is greater than threshold (signed comparison).
    virtual bool IsFiltered(int32_t level);
    // "*F", "*E", ".W", " I", " D", " V"; two blanks for other levels.
    virtual const char* LevelLetters(int32_t level);
    // Debug with LogFlag_BannerAtDebug, else Info.
    virtual int32_t BannerLevel(uint32_t flags);
    virtual void WriteUntaggedA(int32_t level, const char* format, ...) NV_ZEL_LOG_NARROW_FORMAT(3, 4);
    virtual void WriteUntaggedW(int32_t level, const wchar_t* format, ...);

protected:
    LevelGate ownGate;
    // Its `threshold` is this logger's threshold.
    LevelGate& gate;
};

// The platform calls the logger's time and session answers come from, so a
// test can pass the one-minute refresh or pick a time zone without sleeping
// or changing the machine.
struct LoggerPlatform {
    ULONGLONG(WINAPI* tickCount)();
    void(WINAPI* localTime)(LPSYSTEMTIME);
    void(WINAPI* systemTime)(LPSYSTEMTIME);
    DWORD(WINAPI* timeZoneInformation)(LPTIME_ZONE_INFORMATION);
    BOOL(WINAPI* processIdToSessionId)(DWORD, DWORD*);
};

// The real calls: GetTickCount64, GetLocalTime, GetSystemTime,
// GetTimeZoneInformation, ProcessIdToSessionId.
const LoggerPlatform& WindowsLoggerPlatform();

class LoggerWin : public Logger, private GroupSink {
public:
    explicit LoggerWin(const LoggerPlatform& platform = WindowsLoggerPlatform(), LevelGate* gate = nullptr);
    // Writes the auto-close line if logging is still started, then closes the file.
    ~LoggerWin() override;

    void InitializeA(const char* namespaceName, const char* productName, const char* componentName, int32_t level,
                     uint32_t flags) override;
    void InitializeW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                     int32_t level, uint32_t flags) override;
    void Uninitialize() override;
    void Flush() override;
    void WriteW(int32_t level, const char* tag, const wchar_t* format, va_list args) override;
    void WriteA(int32_t level, const char* tag, const char* format, va_list args) override;
    // Refreshes the settings first when the last refresh is more than 60 s ago.
    bool IsFiltered(int32_t level) override { return DropsRecord(level); }

    // The level check of every record, inline so that a dropped record costs
    // no call into the logger: the tick count, two 32-bit atomic reads and
    // two comparisons; no lock, no virtual call. Only when the refresh may be
    // due does it go out of line, where the full 64-bit tick decides under
    // the lock.
    bool DropsRecord(int32_t level) {
        const uint64_t now = platform.tickCount();
        if (gate.RefreshMayBeDue(static_cast<uint32_t>(now))) return RefreshThenFilter(level, now);
        return !gate.Passes(level);
    }
    bool RefreshThenFilter(int32_t level, uint64_t now);
    virtual std::unique_ptr<FileContext> CreateFileContext(const std::wstring& namespaceName,
                                                           const std::wstring& productName,
                                                           const std::wstring& componentName, int32_t level,
                                                           uint32_t flags);

    static constexpr uint64_t kRefreshIntervalMs = LevelGate::kRefreshIntervalMs;

protected:
    // Called with `held` owning `lock`; releases it around the start line.
    void Refresh(std::unique_lock<Nv::SlimLock>& held);
    void WriteStartLine(int32_t level);
    // Formats the message once into a line buffer sized once and writes the
    // record; false when the message cannot be rendered or is too long.
    template <typename Char>
    bool WriteRecord(int32_t level, const SYSTEMTIME& time, const char* tag, const Char* format, va_list args);
    // Hands one finished line (CR LF included) to the file context through
    // group commit and returns once it is written (or dropped).
    void CommitLine(std::string_view line) { groupCommit.Commit(line); }
    // The writer's turn: the groups to the file context under `lock`.
    void WriteGroups(LineGroups& groups) override;
    // The file context's notice as a Warning record, written outside `lock`.
    void WriteFileNotice();
    void ReadTime(SYSTEMTIME& time) const;

    const LoggerPlatform& platform;
    std::atomic<bool> debugOutput{false};
    std::atomic<bool> fileNoticePending{false};
    std::atomic<uint32_t> flags{0};
    Nv::SlimLock lock;
    // Shared only with a writer that releases its file lock after `lock`.
    std::shared_ptr<FileContext> fileContext;
    // Tick of the last settings refresh, 0 = never since construction or the
    // last Uninitialize. Read and written under `lock`; its low half is the
    // gate's, which the inline level check reads.
    uint64_t lastRefresh = 0;
    GroupCommit groupCommit{*this};
};

// The tag as the record shows it: "`anonymous-namespace'" prefix removed,
// lambda bodies shortened to "<lambda>", then ": "; empty for null or "".
std::string NormalizeFunctionTag(const char* tag);

// The same, as the part of the tag that stays and whether "<lambda" gets its
// ">" back, so that a record writes it without building a string.
struct CleanedTag {
    bool present = false;  // false for a null or empty tag: the record shows no ": " for it
    std::string_view kept;
    bool lambda = false;
};
CleanedTag CleanFunctionTag(const char* tag);

}  // namespace NvZelLogging
