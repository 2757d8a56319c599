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

#include "logging/file_context.h"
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
    Logger() = default;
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
    std::atomic<int32_t> threshold{0};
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

// The logger's in-process lock: a slim reader/writer lock taken exclusively,
// not recursive. Contended, it waits on an address rather than on a kernel
// object, which under Wine keeps the wineserver out of every record's path.
class SlimLock {
public:
    SlimLock() = default;
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;
    void lock() { ::AcquireSRWLockExclusive(&srw_); }
    void unlock() { ::ReleaseSRWLockExclusive(&srw_); }

private:
    friend class SlimCondition;
    SRWLOCK srw_ = SRWLOCK_INIT;
};

// A condition variable for SlimLock; its waits stay on an address too.
class SlimCondition {
public:
    SlimCondition() = default;
    SlimCondition(const SlimCondition&) = delete;
    SlimCondition& operator=(const SlimCondition&) = delete;
    // Called with `held` locked; returns with it locked again.
    void Wait(SlimLock& held) { ::SleepConditionVariableSRW(&cv_, &held.srw_, INFINITE, 0); }
    void WakeOne() { ::WakeConditionVariable(&cv_); }

private:
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

class LoggerWin : public Logger {
public:
    explicit LoggerWin(const LoggerPlatform& platform = WindowsLoggerPlatform());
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
    // no call into the logger: two 32-bit atomic reads, the tick count and two
    // comparisons; no lock, no virtual call and no 64-bit atomic (which i686
    // reads through the x87 unit). Only when the refresh may be due does it
    // go out of line, where the full 64-bit tick decides under the lock.
    // After 2^32 ms (49.7 days) without a single record the low halves can
    // look recent again; the refresh then comes at most one interval late.
    bool DropsRecord(int32_t level) {
        const uint64_t now = platform.tickCount();
        const uint32_t last = lastRefreshLow.load(std::memory_order_relaxed);
        if (last == 0 || static_cast<uint32_t>(now) - last > kRefreshIntervalMs) return RefreshThenFilter(level, now);
        return level > threshold.load(std::memory_order_relaxed);
    }
    virtual std::unique_ptr<FileContext> CreateFileContext(const std::wstring& namespaceName,
                                                           const std::wstring& productName,
                                                           const std::wstring& componentName, int32_t level,
                                                           uint32_t flags);

    static constexpr uint64_t kRefreshIntervalMs = 60000;

protected:
    // Called with `held` owning `lock`; releases it around the start line.
    void Refresh(std::unique_lock<SlimLock>& held);
    void WriteStartLine(int32_t level);
    // Formats the message once into a line buffer sized once and writes the
    // record; false when the message cannot be rendered or is too long.
    template <typename Char>
    bool WriteRecord(int32_t level, const SYSTEMTIME& time, const char* tag, const Char* format, va_list args);
    // Hands one finished line (CR LF included) to the file context and
    // returns once it is written (or dropped by the file context).
    //
    // Group commit: a thread queues its line; if no thread is writing, it
    // becomes the writer, takes every queued line, and hands them to the file
    // context in one call under `lock`, which takes the file's named mutex
    // once for all of them. Threads that queue meanwhile wait; the writer
    // takes their lines as the next group, up to a few groups, then the
    // thread of the first line still queued becomes the writer. Each waiting
    // thread is woken only for its own line or its turn, not for every group. So the two locks are taken once per group rather
    // than once per line, other processes still see whole lines in lock
    // order, a thread's lines keep their order (each call waits for its own),
    // and no line is left in memory when its call returns.
    void CommitLine(std::string_view line);
    // The writer's group to the file context; called with `lock` held.
    void WriteGroup();
    void ReadTime(SYSTEMTIME& time) const;
    bool RefreshThenFilter(int32_t level, uint64_t now);

    const LoggerPlatform& platform;
    std::atomic<bool> debugOutput{false};
    std::atomic<uint32_t> flags{0};
    SlimLock lock;
    std::unique_ptr<FileContext> fileContext;
    // Tick of the last settings refresh, 0 = never since construction or the
    // last Uninitialize. The full value is read and written under `lock`; its
    // low half is what the inline level check reads (0 there sends the check
    // out of line, which only costs a lock when a tick ends in 32 zero bits).
    uint64_t lastRefresh = 0;
    std::atomic<uint32_t> lastRefreshLow{0};

    // Group commit (CommitLine). Each entry lives on the stack of the thread
    // that waits for it, and its line points into that thread's buffer.
    struct QueuedLine {
        std::string_view line;
        bool written = false;  // under queueLock
        SlimCondition wake;    // its thread waits here for the line or for its turn to write
    };
    SlimLock queueLock;
    std::vector<QueuedLine*> queuedLines;        // under queueLock
    std::vector<QueuedLine*> writingLines;       // the writer's own while `writing`
    std::vector<std::string_view> writingViews;  // the writer's own while `writing`
    uint64_t queuedCount = 0;                    // lines queued so far, under queueLock
    bool writing = false;                        // under queueLock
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

// UTF-16 to UTF-8 with code page 65001 and no flags (invalid sequences become
// U+FFFD); empty when the conversion fails.
std::string LogWideToUtf8(std::wstring_view text);
std::wstring LogUtf8ToWide(std::string_view text);

}  // namespace NvZelLogging
