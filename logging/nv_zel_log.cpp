#include "logging/nv_zel_log.h"

#include "logging/logger.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

std::atomic<bool> processTerminating{false};

// The process logger, ended when the library is unloaded (the auto-close line,
// the file closed), unless the process is terminating: the other threads have
// then been killed wherever they were, holding the logger's locks or in the
// middle of a group of lines, and the heap may be inconsistent. The logger is
// then left as it is, memory, handles and all, for the system to reclaim.
class ProcessLogger {
public:
    ProcessLogger() {
        new (storage_) NvZelLogging::LoggerWin(NvZelLogging::WindowsLoggerPlatform(), &NvZelLogging::processLevelGate);
    }
    ~ProcessLogger() {
        if (!processTerminating.load()) logger().~LoggerWin();
    }
    ProcessLogger(const ProcessLogger&) = delete;
    ProcessLogger& operator=(const ProcessLogger&) = delete;
    NvZelLogging::LoggerWin& logger() { return *std::launder(reinterpret_cast<NvZelLogging::LoggerWin*>(storage_)); }

private:
    alignas(NvZelLogging::LoggerWin) unsigned char storage_[sizeof(NvZelLogging::LoggerWin)];
};

[[gnu::always_inline]] inline NvZelLogging::LoggerWin& TheLogger() {
    // Created once even when several threads arrive together.
    static ProcessLogger holder;
    return holder.logger();
}

// Starts and ends through the front end one at a time, so that a one-off
// record's start, write and end never interleave with another thread's start.
struct StartState {
    std::mutex lock;
    bool started = false;  // by an initialise call, and not ended since
};

StartState& Starts() {
    static StartState state;
    return state;
}

}  // namespace

namespace NvZelLogging {

constinit LevelGate processLevelGate;

bool ProcessLoggerRefreshThenPasses(int32_t level) { return !TheLogger().DropsRecord(level); }

void WriteTaggedW(int32_t level, const char* tag, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    TheLogger().WriteW(level, tag, format, args);
    va_end(args);
}

void WriteW(int32_t level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    TheLogger().WriteW(level, nullptr, format, args);
    va_end(args);
}

void LeaveLoggerAtProcessTermination() { processTerminating.store(true); }

}  // namespace NvZelLogging

void NvZelLog_InitializeW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                          int32_t level, uint32_t flags) {
    StartState& starts = Starts();
    const std::lock_guard<std::mutex> guard(starts.lock);
    NvZelLog_GetLogger()->InitializeW(namespaceName, productName, componentName, level, flags);
    starts.started = true;
}

void NvZelLog_InitializeA(const char* namespaceName, const char* productName, const char* componentName, int32_t level,
                          uint32_t flags) {
    StartState& starts = Starts();
    const std::lock_guard<std::mutex> guard(starts.lock);
    NvZelLog_GetLogger()->InitializeA(namespaceName, productName, componentName, level, flags);
    starts.started = true;
}

void NvZelLog_WriteTaggedOneOffW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                                 int32_t initialLevel, uint32_t flags, int32_t level, const char* tag,
                                 const wchar_t* format, ...) {
    StartState& starts = Starts();
    NvZelLogging::LoggerWin& logger = TheLogger();
    const std::lock_guard<std::mutex> guard(starts.lock);
    if (!starts.started) logger.InitializeW(namespaceName, productName, componentName, initialLevel, flags);
    va_list args;
    va_start(args, format);
    logger.WriteW(level, tag, format, args);
    va_end(args);
    if (!starts.started) logger.Uninitialize();
}

void NvZelLog_InitializeDefaultW(const wchar_t* productName, const wchar_t* componentName, int32_t level,
                                 uint32_t flags) {
    NvZelLog_InitializeW(nullptr, productName, componentName, level, flags);
}

void NvZelLog_InitializeDefaultA(const char* productName, const char* componentName, int32_t level, uint32_t flags) {
    NvZelLog_InitializeA(nullptr, productName, componentName, level, flags);
}

void NvZelLog_WriteTaggedA(int32_t level, const char* tag, const char* format, ...) {
    NvZelLogging::LoggerWin& logger = TheLogger();
    // A dropped record returns before its arguments are touched.
    if (logger.DropsRecord(level)) return;
    va_list args;
    va_start(args, format);
    logger.WriteA(level, tag, format, args);
    va_end(args);
}

void NvZelLog_WriteA(int32_t level, const char* format, ...) {
    NvZelLogging::LoggerWin& logger = TheLogger();
    // A dropped record returns before its arguments are touched.
    if (logger.DropsRecord(level)) return;
    va_list args;
    va_start(args, format);
    logger.WriteA(level, nullptr, format, args);
    va_end(args);
}

void NvZelLog_Flush() { NvZelLog_GetLogger()->Flush(); }

void NvZelLog_Uninitialize() {
    StartState& starts = Starts();
    const std::lock_guard<std::mutex> guard(starts.lock);
    NvZelLog_GetLogger()->Uninitialize();
    starts.started = false;
}

NvZelLogging::Logger* NvZelLog_GetLogger() { return &TheLogger(); }
