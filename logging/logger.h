#pragma once
// The logger behind the NvZelLog_* front end: level check, message
// formatting, the record line, the debugger mirror and the hand-over to the
// file context, plus the start, end and auto-close lines.
//
// Threads: every operation may be called from any thread. threshold and
// lastRefresh are atomics read without the lock, so a filtered record costs a
// tick-count read and two comparisons. `lock` serialises initialisation,
// settings refresh (at most once a minute, on the thread that logs), end,
// flush and every hand-over of a line to the file context; formatting and
// the debugger mirror run outside it.
// Errors: nothing is reported or thrown to the caller; the write,
// initialise, end, flush and destroy operations restore the caller's
// last-error value.

#include "logging/file_context.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
    virtual void WriteA(int32_t level, const char* tag, const char* format, va_list args) = 0;
    virtual bool IsEnabled(int32_t level);
    // The level is greater than threshold (signed comparison).
    virtual bool IsFiltered(int32_t level);
    // "*F", "*E", ".W", " I", " D", " V"; two blanks for other levels.
    virtual const char* LevelLetters(int32_t level);
    // Debug with LogFlag_BannerAtDebug, else Info.
    virtual int32_t BannerLevel(uint32_t flags);
    virtual void WriteUntaggedA(int32_t level, const char* format, ...);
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
    SRWLOCK srw_ = SRWLOCK_INIT;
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
    bool IsFiltered(int32_t level) override;
    virtual std::unique_ptr<FileContext> CreateFileContext(const std::wstring& namespaceName,
                                                           const std::wstring& productName,
                                                           const std::wstring& componentName, int32_t level,
                                                           uint32_t flags);

    static constexpr uint64_t kRefreshIntervalMs = 60000;

protected:
    // Called with `held` owning `lock`; releases it around the start line.
    void Refresh(std::unique_lock<SlimLock>& held);
    void WriteStartLine(int32_t level);
    void WriteRecord(int32_t level, const SYSTEMTIME& time, std::string_view cleanedTag, std::string_view message);
    void ReadTime(SYSTEMTIME& time) const;

    const LoggerPlatform& platform;
    std::atomic<bool> debugOutput{false};
    std::atomic<uint32_t> flags{0};
    SlimLock lock;
    std::unique_ptr<FileContext> fileContext;
    std::atomic<uint64_t> lastRefresh{0};
};

// The tag as the record shows it: "`anonymous-namespace'" prefix removed,
// lambda bodies shortened to "<lambda>", then ": "; empty for null or "".
std::string NormalizeFunctionTag(const char* tag);

// UTF-16 to UTF-8 with code page 65001 and no flags (invalid sequences become
// U+FFFD); empty when the conversion fails.
std::string LogWideToUtf8(std::wstring_view text);
std::wstring LogUtf8ToWide(std::string_view text);

}  // namespace NvZelLogging
