#pragma once
// The logging front end: leveled, tagged diagnostic records written as UTF-8
// lines to size-limited, rotated log files configured from the registry
// (HKLM\SOFTWARE\Norvesk\ZEL\Logging, 32-bit view).
//
// What a caller may rely on:
// - Every function may be called from any thread at any time, also before the
//   first initialise call (such records are dropped without trace).
// - No function fails towards its caller, throws, or blocks longer than the
//   500 ms wait for the cross-process file lock per record.
// - The initialise, write, flush and end functions leave the thread's
//   last-error value as they found it.
// - productName, componentName and the format must not be null; namespaceName
//   and the tag may be. The format's conversions must match the arguments.
//
// Conversion letters: in a wide format "%s" takes a wide string and "%hs" a
// narrow (UTF-8) one; in a narrow format "%s" takes a narrow string; "%ls"
// always takes a wide string.

// Only what the inline level check calls (GetTickCount): windows.h here
// would come before winsock2.h in the files that need sockets.
#include <sysinfoapi.h>
#include <windef.h>

#include <atomic>
#include <cstdint>

// Lets GCC check a narrow format against its arguments. The narrow letters
// follow the Windows run-time library's printf ("%S" takes a wide string,
// "%I64d" a 64-bit number), which GCC knows as ms_printf. The check is
// stricter than the formatter: it refuses "%hs", "%ws" and "%zu", so narrow
// calls use "%s", "%ls" and a cast.
#if defined(__GNUC__)
#define NV_ZEL_LOG_NARROW_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(ms_printf, formatIndex, firstArgument)))
#else
#define NV_ZEL_LOG_NARROW_FORMAT(formatIndex, firstArgument)
#endif

namespace NvZelLogging {

class Logger;

// Log levels; lower is more severe. A record is written when its level is
// less than or equal to the current threshold.
inline constexpr int32_t Fatal = 1;
inline constexpr int32_t Error = 2;
inline constexpr int32_t Warning = 3;
inline constexpr int32_t Info = 4;
inline constexpr int32_t Debug = 5;
inline constexpr int32_t Verbose = 6;

// What the level check reads without a lock: the threshold and the low half
// of the tick count at the last settings refresh (0: never, or not since the
// last end of logging). The settings are due again 60 s after a refresh.
struct LevelGate {
    static constexpr uint32_t kRefreshIntervalMs = 60000;

    std::atomic<int32_t> threshold{0};
    std::atomic<uint32_t> lastRefresh{0};

    // The unsigned difference of 32-bit ticks stays right across the tick
    // count's wrap every 49.7 days; only a gap of more than that between two
    // records can look recent, and then the refresh comes one interval late.
    bool RefreshMayBeDue(uint32_t now) const {
        const uint32_t last = lastRefresh.load(std::memory_order_relaxed);
        return last == 0 || now - last > kRefreshIntervalMs;
    }
    bool Passes(int32_t level) const { return level <= threshold.load(std::memory_order_relaxed); }
};

// The process logger's gate, and its slow path: the refresh when it may be
// due, then the check.
extern LevelGate processLevelGate;
bool ProcessLoggerRefreshThenPasses(int32_t level);

// Whether a record of `level` would be written now, inline in the caller:
// the tick count and two comparisons outside the one-minute refresh.
inline bool ProcessLoggerPasses(int32_t level) {
    if (processLevelGate.RefreshMayBeDue(::GetTickCount())) return ProcessLoggerRefreshThenPasses(level);
    return processLevelGate.Passes(level);
}

}  // namespace NvZelLogging

// Option bits of the initialise functions' flags (the plugin passes 0).
enum NvZelLogFlags : uint32_t {
    LogFlag_ProcessLocalLock = 0x01,   // unnamed file lock: only this process's threads are serialised
    LogFlag_BannerAtDebug = 0x02,      // start, end and auto-close lines at Debug instead of Info
    LogFlag_DeferredStart = 0x04,      // settings and file set-up wait for the first log call
    LogFlag_UserSidInFileName = 0x08,  // administrator processes append "." + user SID to the file name
    LogFlag_UtcTimestamps = 0x10,      // record times in UTC
    LogFlag_RestrictedAccess = 0x20,   // administrator-created folders and files admit only SYSTEM and Administrators
};

// Starts logging; does nothing while logging is already started.
void NvZelLog_InitializeW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                          int32_t level, uint32_t flags);
void NvZelLog_InitializeA(const char* namespaceName, const char* productName, const char* componentName, int32_t level,
                          uint32_t flags);
void NvZelLog_InitializeDefaultW(const wchar_t* productName, const wchar_t* componentName, int32_t level,
                                 uint32_t flags);
void NvZelLog_InitializeDefaultA(const char* productName, const char* componentName, int32_t level, uint32_t flags);

// One record where logging may not have been started, without choosing the
// process's log for good: while logging is started it is an ordinary record
// (the arguments before level are not used); otherwise logging starts for this
// record alone, as NvZelLog_InitializeW would start it, and ends again, so the
// next initialise call still chooses the namespace. For records of a caller
// that cannot know the namespace yet (a host that gave none).
void NvZelLog_WriteTaggedOneOffW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                                 int32_t initialLevel, uint32_t flags, int32_t level, const char* tag,
                                 const wchar_t* format, ...);

namespace NvZelLogging {

// The wide write functions behind their inline level check.
void WriteTaggedW(int32_t level, const char* tag, const wchar_t* format, ...);
void WriteW(int32_t level, const wchar_t* format, ...);

}  // namespace NvZelLogging

// One record. The tag names the issuing function ("Kivo::SendDeviceData").
// The wide forms check the level inline, so a filtered record costs the
// caller no call and its arguments are not passed; the arguments are passed
// on as through "...".
template <typename... Arguments>
inline void NvZelLog_WriteTaggedW(int32_t level, const char* tag, const wchar_t* format, Arguments... arguments) {
    if (NvZelLogging::ProcessLoggerPasses(level)) NvZelLogging::WriteTaggedW(level, tag, format, arguments...);
}
template <typename... Arguments>
inline void NvZelLog_WriteW(int32_t level, const wchar_t* format, Arguments... arguments) {
    if (NvZelLogging::ProcessLoggerPasses(level)) NvZelLogging::WriteW(level, format, arguments...);
}
// The narrow forms keep the compiler's format check, which needs "...".
void NvZelLog_WriteTaggedA(int32_t level, const char* tag, const char* format, ...) NV_ZEL_LOG_NARROW_FORMAT(3, 4);
void NvZelLog_WriteA(int32_t level, const char* format, ...) NV_ZEL_LOG_NARROW_FORMAT(2, 3);

// True when a record of that level would be written now; inline, as cheap as
// a filtered record (for a caller that would otherwise build a costly
// argument for a record that is dropped).
inline bool NvZelLog_IsEnabled(int32_t level) { return NvZelLogging::ProcessLoggerPasses(level); }
// Pushes the log file's buffered data to disk.
void NvZelLog_Flush();
// Writes the end line and closes the log file; logging may be started again.
void NvZelLog_Uninitialize();
// The process-wide logger: created on the first call (once, even when several
// threads arrive together), destroyed when the library is unloaded.
NvZelLogging::Logger* NvZelLog_GetLogger();

namespace NvZelLogging {

// For a DLL's DllMain at DLL_PROCESS_DETACH with a non-null lpReserved (the
// process is terminating): the library's unload then leaves the process
// logger untouched (no lock, wait, registry or file work), so the auto-close
// line is not written. Without this call the unload ends the logger.
void LeaveLoggerAtProcessTermination();

}  // namespace NvZelLogging
