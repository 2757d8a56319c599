#include "logging/logger.h"

#include "logging/nv_zel_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace NvZelLogging {
namespace {

constexpr size_t kFirstBufferUnits = 2048;
constexpr size_t kSecondBufferUnits = 65536;
constexpr char kAnonymousNamespace[] = "`anonymous-namespace'";
constexpr size_t kAnonymousNamespaceLength = sizeof kAnonymousNamespace - 1;  // 21
constexpr char kStartLocal[] = "***  LOGGING STARTED  *** (UTC%+02d:%02d, session: 0x%x)";
constexpr char kStartUtc[] = "***  LOGGING STARTED  *** (UTC+00:00, local:%+02d:%02d, session: 0x%x)";
constexpr char kEnded[] = "***  LOGGING ENDED  ***";
constexpr char kAutoClosed[] = "***  LOG AUTO-CLOSED ***";

// Restores the thread's last-error value when it goes out of scope.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(::GetLastError()) {}
    ~LastErrorKeeper() { ::SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD saved_;
};

bool RefreshDue(uint64_t now, uint64_t last) {
    // A refresh by another thread after `now` was read is not due again.
    return last == 0 || (now > last && now - last > LoggerWin::kRefreshIntervalMs);
}

// The run-time library's formatters give "%s" the width of the format, which
// is the program's conversion-letter convention. They return a negative count
// when the text does not fit, and the full size when it fits without its
// terminating zero, which does not fit either.
int FormatInto(wchar_t* buffer, size_t units, const wchar_t* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = _vsnwprintf(buffer, units, format, copy);
    va_end(copy);
    return n >= 0 && static_cast<size_t>(n) < units ? n : -1;
}

int FormatInto(char* buffer, size_t units, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = _vsnprintf(buffer, units, format, copy);
    va_end(copy);
    return n >= 0 && static_cast<size_t>(n) < units ? n : -1;
}

// Formats into a 2,048-unit buffer first and into 65,536 units only when that
// is too small; calls `use` with the text, or returns false when neither fits.
template <typename Char, typename Use>
bool FormatMessageText(const Char* format, va_list args, Use&& use) {
    Char first[kFirstBufferUnits];
    int n = FormatInto(first, kFirstBufferUnits, format, args);
    if (n >= 0) {
        use(std::basic_string_view<Char>(first, static_cast<size_t>(n)));
        return true;
    }
    std::unique_ptr<Char[]> second(new (std::nothrow) Char[kSecondBufferUnits]);
    if (!second) return false;
    n = FormatInto(second.get(), kSecondBufferUnits, format, args);
    if (n < 0) return false;
    use(std::basic_string_view<Char>(second.get(), static_cast<size_t>(n)));
    return true;
}

}  // namespace

std::string LogWideToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) return {};
    std::string utf8(static_cast<size_t>(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                              nullptr) != size)
        return {};
    return utf8;
}

std::wstring LogUtf8ToWide(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<size_t>(size), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size) != size)
        return {};
    return wide;
}

std::string NormalizeFunctionTag(const char* tag) {
    if (!tag || !*tag) return {};
    std::string text = tag;
    if (text.size() > 20 && text.compare(0, kAnonymousNamespaceLength, kAnonymousNamespace) == 0)
        text.erase(0, kAnonymousNamespaceLength);
    // "A::B::<lambda_x1y2>::operator ()" -> "A::B::<lambda>"
    if (text.size() > 7 && text.compare(text.size() - 2, 2, "()") == 0) {
        const size_t p = text.find("<lambda_");
        if (p != std::string::npos && p + 8 <= text.size()) {
            text.resize(p + 7);
            text += '>';
        }
    }
    text += ": ";
    return text;
}

Logger::~Logger() = default;

bool Logger::IsEnabled(int32_t level) { return !IsFiltered(level); }

bool Logger::IsFiltered(int32_t level) { return level > threshold.load(std::memory_order_relaxed); }

const char* Logger::LevelLetters(int32_t level) {
    switch (level) {
        case Fatal: return "*F";
        case Error: return "*E";
        case Warning: return ".W";
        case Info: return " I";
        case Debug: return " D";
        case Verbose: return " V";
        default: return "  ";
    }
}

int32_t Logger::BannerLevel(uint32_t flags) { return (flags & LogFlag_BannerAtDebug) ? Debug : Info; }

void Logger::WriteUntaggedA(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteA(level, nullptr, format, args);
    va_end(args);
}

void Logger::WriteUntaggedW(int32_t level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteW(level, nullptr, format, args);
    va_end(args);
}

const LoggerPlatform& WindowsLoggerPlatform() {
    static const LoggerPlatform platform = {&::GetTickCount64, &::GetLocalTime, &::GetSystemTime,
                                            &::GetTimeZoneInformation, &::ProcessIdToSessionId};
    return platform;
}

LoggerWin::LoggerWin(const LoggerPlatform& platform) : platform(platform) {}

LoggerWin::~LoggerWin() {
    const LastErrorKeeper keeper;
    WriteUntaggedA(BannerLevel(flags), kAutoClosed);
    const std::lock_guard<SlimLock> held(lock);
    fileContext.reset();
}

std::unique_ptr<FileContext> LoggerWin::CreateFileContext(const std::wstring& namespaceName,
                                                          const std::wstring& productName,
                                                          const std::wstring& componentName, int32_t level,
                                                          uint32_t flags) {
    return std::make_unique<FileContext>(std::make_unique<FileSystem::Path>(), namespaceName, productName,
                                         componentName, level, flags);
}

void LoggerWin::InitializeA(const char* namespaceName, const char* productName, const char* componentName,
                            int32_t level, uint32_t flags) {
    const LastErrorKeeper keeper;
    const std::wstring space = namespaceName ? LogUtf8ToWide(namespaceName) : std::wstring();
    const std::wstring product = LogUtf8ToWide(productName);
    const std::wstring component = LogUtf8ToWide(componentName);
    InitializeW(space.c_str(), product.c_str(), component.c_str(), level, flags);
}

void LoggerWin::InitializeW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                            int32_t level, uint32_t flags) {
    const LastErrorKeeper keeper;
    std::unique_lock<SlimLock> held(lock);
    if (fileContext) return;
    this->flags = flags;
    fileContext = CreateFileContext(namespaceName ? namespaceName : L"", productName, componentName, level, flags);
    if (flags & LogFlag_DeferredStart) {
        threshold = Verbose;
        debugOutput = false;
        // The first record must set up the file even when a refresh of the
        // not-yet-started logger happened less than a minute ago.
        lastRefresh = 0;
    } else {
        threshold = level;
        Refresh(held);
    }
}

void LoggerWin::Refresh(std::unique_lock<SlimLock>& held) {
    bool opened = false;
    if (fileContext) {
        opened = fileContext->Initialize();
        debugOutput = fileContext->GetDebugOutput();
        threshold = fileContext->GetLogLevel();
    }
    lastRefresh = platform.tickCount();
    if (opened) {
        // The start line goes through the ordinary write path, which takes the lock.
        held.unlock();
        WriteStartLine(BannerLevel(flags));
        held.lock();
    }
}

bool LoggerWin::IsFiltered(int32_t level) {
    const uint64_t now = platform.tickCount();
    if (RefreshDue(now, lastRefresh.load(std::memory_order_relaxed))) {
        // The refresh reads the registry; the caller's last error survives it
        // even though the write path saves its own copy only after this check.
        const LastErrorKeeper keeper;
        std::unique_lock<SlimLock> held(lock);
        if (RefreshDue(now, lastRefresh.load())) Refresh(held);
    }
    return level > threshold.load(std::memory_order_relaxed);
}

void LoggerWin::Uninitialize() {
    const LastErrorKeeper keeper;
    WriteUntaggedA(BannerLevel(flags), kEnded);
    {
        const std::lock_guard<SlimLock> held(lock);
        fileContext.reset();
    }
    lastRefresh = 0;
}

void LoggerWin::Flush() {
    const LastErrorKeeper keeper;
    const std::lock_guard<SlimLock> held(lock);
    if (fileContext) fileContext->Flush();
}

void LoggerWin::ReadTime(SYSTEMTIME& time) const {
    if (flags & LogFlag_UtcTimestamps)
        platform.systemTime(&time);
    else
        platform.localTime(&time);
}

void LoggerWin::WriteW(int32_t level, const char* tag, const wchar_t* format, va_list args) {
    if (IsFiltered(level)) return;
    SYSTEMTIME time;
    ReadTime(time);
    const LastErrorKeeper keeper;
    const bool formatted = FormatMessageText(format, args, [&](std::wstring_view message) {
        WriteRecord(level, time, NormalizeFunctionTag(tag), LogWideToUtf8(message));
    });
    if (!formatted) WriteUntaggedA(Error, "NV_ZEL_LOG failure: too large message. Format: %ls", format);
}

void LoggerWin::WriteA(int32_t level, const char* tag, const char* format, va_list args) {
    if (IsFiltered(level)) return;
    SYSTEMTIME time;
    ReadTime(time);
    const LastErrorKeeper keeper;
    const bool formatted = FormatMessageText(format, args, [&](std::string_view message) {
        WriteRecord(level, time, NormalizeFunctionTag(tag), message);
    });
    if (!formatted) WriteUntaggedA(Error, "NV_ZEL_LOG failure: too large message. Format: %hs", format);
}

void LoggerWin::WriteRecord(int32_t level, const SYSTEMTIME& time, std::string_view cleanedTag,
                            std::string_view message) {
    char prefix[96];
    const int n = _snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s: ", time.wYear,
                            time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds,
                            static_cast<unsigned>(::GetCurrentProcessId()),
                            static_cast<unsigned>(::GetCurrentThreadId()), LevelLetters(level));
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return;
    std::string line;
    line.reserve(static_cast<size_t>(n) + cleanedTag.size() + message.size() + 2);
    line.append(prefix, static_cast<size_t>(n)).append(cleanedTag).append(message).append("\r\n");
    if (debugOutput) ::OutputDebugStringA(line.c_str());
    const std::lock_guard<SlimLock> held(lock);
    if (fileContext) fileContext->Write(line);
}

void LoggerWin::WriteStartLine(int32_t level) {
    if (IsFiltered(level)) return;
    DWORD session = 0;
    if (!platform.processIdToSessionId(::GetCurrentProcessId(), &session)) session = 0xDEADBEEF;
    TIME_ZONE_INFORMATION zone = {};
    const DWORD zoneId = platform.timeZoneInformation(&zone);
    int offsetMinutes = 3599;  // shows as +59:59 when the zone is unknown
    if (zoneId != TIME_ZONE_ID_INVALID)
        offsetMinutes = -(zone.Bias + (zoneId == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias));
    {
        const std::lock_guard<SlimLock> held(lock);
        if (fileContext) fileContext->Write("\r\n");
    }
    const int hours = offsetMinutes / 60;
    const int minutes = std::abs(offsetMinutes - 60 * hours);
    WriteUntaggedA(level, (flags & LogFlag_UtcTimestamps) ? kStartUtc : kStartLocal, hours, minutes,
                   static_cast<unsigned>(session));
}

}  // namespace NvZelLogging
