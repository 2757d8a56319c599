/*
 * Turns printf-style calls into single log lines with time, process, thread and level, mirrors
 * them to the debugger when that is switched on, and passes them to a file context. A write first
 * meets the level check, where a due refresh rereads the settings; WriteRecord then builds the
 * line without holding the logger's lock, and WriteGroups takes that lock to reach the file. The
 * lock guards the file context and the refresh time, so code that holds it must let it go before
 * writing a line of its own. Initialize creates the context and Uninitialize drops it, after which
 * the logger can be set up again.
 */
#include "logging/logger.h"

#include "common/last_error.h"
#include "common/text_conversion.h"
#include "logging/message_format.h"
#include "logging/nv_zel_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace NvZelLogging {
namespace {

// The MSVC spelling of an unnamed namespace in function names; cutting it turns
// "`anonymous-namespace'::Run" into "::Run".
constexpr char kAnonymousNamespace[] = "`anonymous-namespace'";
constexpr size_t kAnonymousNamespaceLength = sizeof kAnonymousNamespace - 1;  // 21
// The width of 2 in %+02d includes the sign, so an offset of one hour prints as +1:00.
constexpr char kStartLocal[] = "***  LOGGING STARTED  *** (UTC%+02d:%02d, session: 0x%x)";
// Takes the same three arguments in the same order as kStartLocal, so WriteStartLine can pick
// either with one argument list.
constexpr char kStartUtc[] = "***  LOGGING STARTED  *** (UTC+00:00, local:%+02d:%02d, session: 0x%x)";
constexpr char kEnded[] = "***  LOGGING ENDED  ***";
constexpr char kAutoClosed[] = "***  LOG AUTO-CLOSED ***";

// Record prefix "%04d-%02d-%02d %02d:%02d:%02d.%03d [%04x.%04x] %s: " written
// digit by digit: every field is at most 5 decimal or 8 hexadecimal digits.
constexpr size_t kPrefixBytesMax = 96;

// Collects the digits from the lowest up, pads with zeros and copies them out reversed: 7 with
// minDigits 3 gives "007". Longer values are not cut, and 10 digits hold any 32-bit value. It
// writes no terminating zero and returns the position after the last digit.
char* Decimal(char* out, unsigned value, int minDigits) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n < minDigits) digits[n++] = '0';
    while (n) *out++ = digits[--n];
    return out;
}

// Works like Decimal in base 16: 0x1a4 with minDigits 4 gives "01a4", and 0x12345 keeps all five
// digits.
char* Hex(char* out, unsigned value, int minDigits) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value);
    while (n < minDigits) digits[n++] = '0';
    while (n) *out++ = digits[--n];
    return out;
}

}  // namespace

// The result points into tag, so tag must outlive it. To avoid an allocation the closing ">" is
// not part of kept; a caller that sees lambda set must add it.
CleanedTag CleanFunctionTag(const char* tag) {
    if (!tag || !*tag) return {};
    std::string_view text = tag;
    if (text.size() > 20 && text.compare(0, kAnonymousNamespaceLength, kAnonymousNamespace) == 0)
        text.remove_prefix(kAnonymousNamespaceLength);
    // "A::B::<lambda_x1y2>::operator ()" -> "A::B::<lambda>"
    if (text.size() > 7 && text.compare(text.size() - 2, 2, "()") == 0) {
        // For the example above p is 6, and the 13 characters kept are "A::B::<lambda". The search
        // finds the first lambda, so anything nested inside it is dropped as well.
        const size_t p = text.find("<lambda_");
        if (p != std::string_view::npos && p + 8 <= text.size()) return {true, text.substr(0, p + 7), true};
    }
    return {true, text, false};
}

// Gives as one string what WriteRecord appends piece by piece: "Run" becomes "Run: ", while a null
// or empty tag gives an empty string without the colon.
std::string NormalizeFunctionTag(const char* tag) {
    const CleanedTag cleaned = CleanFunctionTag(tag);
    if (!cleaned.present) return {};
    std::string text(cleaned.kept);
    if (cleaned.lambda) text += '>';
    return text + ": ";
}

Logger::~Logger() = default;

bool Logger::IsEnabled(int32_t level) { return !IsFiltered(level); }

bool Logger::IsFiltered(int32_t level) { return !gate.Passes(level); }

// Each result must have two characters, because WriteRecord copies exactly two; unknown levels
// give two blanks.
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

LoggerWin::LoggerWin(const LoggerPlatform& calls, LevelGate* sharedGate) : Logger(sharedGate), platform(calls) {}

// The line is written before the lock is taken, as the write path takes that lock itself. After
// Uninitialize there is no context left, so the line does not reach a file.
LoggerWin::~LoggerWin() {
    const Nv::LastErrorKeeper keeper;
    WriteUntaggedA(BannerLevel(flags), kAutoClosed);
    const std::lock_guard<Nv::SlimLock> held(lock);
    fileContext.reset();
}

std::unique_ptr<FileContext> LoggerWin::CreateFileContext(const std::wstring& namespaceName,
                                                          const std::wstring& productName,
                                                          const std::wstring& componentName, int32_t level,
                                                          uint32_t logFlags) {
    return std::make_unique<FileContext>(std::make_unique<FileSystem::Path>(), namespaceName, productName,
                                         componentName, level, logFlags);
}

void LoggerWin::InitializeA(const char* namespaceName, const char* productName, const char* componentName,
                            int32_t level, uint32_t logFlags) {
    const Nv::LastErrorKeeper keeper;
    const std::wstring space = namespaceName ? Utf8ToWide(namespaceName) : std::wstring();
    const std::wstring product = Utf8ToWide(productName);
    const std::wstring component = Utf8ToWide(componentName);
    InitializeW(space.c_str(), product.c_str(), component.c_str(), level, logFlags);
}

void LoggerWin::InitializeW(const wchar_t* namespaceName, const wchar_t* productName, const wchar_t* componentName,
                            int32_t level, uint32_t logFlags) {
    const Nv::LastErrorKeeper keeper;
    std::unique_lock<Nv::SlimLock> held(lock);
    // A second call without Uninitialize in between changes nothing: the first names, level and
    // flags stay.
    if (fileContext) return;
    flags = logFlags;
    fileContext = CreateFileContext(namespaceName ? namespaceName : L"", productName, componentName, level, flags);
    if (flags & LogFlag_DeferredStart) {
        // Wide open for now, so the first record of whatever level gets as far as the refresh,
        // which then sets the real threshold and filters the record against it.
        gate.threshold = Verbose;
        debugOutput = false;
        // The first record must set up the file even when a refresh of the
        // not-yet-started logger happened less than a minute ago.
        lastRefresh = 0;
        gate.lastRefresh = 0;
    } else {
        gate.threshold = level;
        Refresh(held);
    }
}

// The caller must own held, and owns it again on return. It may be released in between for the
// start line, so other threads can have changed the guarded state by then.
void LoggerWin::Refresh(std::unique_lock<Nv::SlimLock>& held) {
    bool opened = false;
    if (fileContext) {
        const FileContext::Refreshed refreshed = fileContext->Refresh();
        opened = refreshed.setUp;
        debugOutput = refreshed.debugOutput;
        gate.threshold = refreshed.logLevel;
    }
    // Set before the start line is written: that line passes the level check too, and a time still
    // at 0 would start another refresh from there.
    lastRefresh = platform.tickCount();
    // The gate keeps only the low 32 bits, which wrap after about 49.7 days; the check in
    // RefreshThenFilter uses the full 64-bit time.
    gate.lastRefresh.store(static_cast<uint32_t>(lastRefresh), std::memory_order_relaxed);
    if (opened) {
        // The start line goes through the ordinary write path, which takes the lock.
        held.unlock();
        WriteStartLine(BannerLevel(flags));
        held.lock();
    }
}

bool LoggerWin::RefreshThenFilter(int32_t level, uint64_t now) {
    // The refresh reads the registry; the caller's last error survives it
    // even though the write path saves its own copy only after this check.
    const Nv::LastErrorKeeper keeper;
    {
        // The comparison comes before the subtraction because both are unsigned: with now at 100
        // and lastRefresh at 105 the difference would wrap to a huge number and look overdue.
        std::unique_lock<Nv::SlimLock> held(lock);
        // A refresh by another thread after `now` was read is not due again.
        if (lastRefresh == 0 || (now > lastRefresh && now - lastRefresh > kRefreshIntervalMs)) Refresh(held);
    }
    // True means the record is dropped. The threshold is asked again because the refresh may have
    // changed it.
    return !gate.Passes(level);
}

void LoggerWin::Uninitialize() {
    const Nv::LastErrorKeeper keeper;
    // Has to precede the reset, since without a context the end line would not reach the file.
    WriteUntaggedA(BannerLevel(flags), kEnded);
    const std::lock_guard<Nv::SlimLock> held(lock);
    // A writer still releasing the file lock holds its own reference, so the context may live a
    // little longer than this call.
    fileContext.reset();
    lastRefresh = 0;
    gate.lastRefresh = 0;
}

void LoggerWin::Flush() {
    const Nv::LastErrorKeeper keeper;
    const std::lock_guard<Nv::SlimLock> held(lock);
    if (fileContext) fileContext->Flush();
}

void LoggerWin::ReadTime(SYSTEMTIME& time) const {
    if (flags & LogFlag_UtcTimestamps)
        platform.systemTime(&time);
    else
        platform.localTime(&time);
}

void LoggerWin::WriteW(int32_t level, const char* tag, const wchar_t* format, va_list args) {
    if (DropsRecord(level)) return;
    // The time is read after the level check, so dropped records do not pay for it, and before
    // formatting, so the stamp stays close to the call.
    SYSTEMTIME time;
    ReadTime(time);
    const Nv::LastErrorKeeper keeper;
    if (!WriteRecord(level, time, tag, format, args))
        WriteUntaggedA(Error, "NV_ZEL_LOG failure: too large message. Format: %ls", format);
}

void LoggerWin::WriteA(int32_t level, const char* tag, const char* format, va_list args) {
    if (DropsRecord(level)) return;
    SYSTEMTIME time;
    ReadTime(time);
    const Nv::LastErrorKeeper keeper;
    if (!WriteRecord(level, time, tag, format, args))
        WriteUntaggedA(Error, "NV_ZEL_LOG failure: too large message. Format: %s", format);
}

// False means the message could not be formatted, and the caller then logs the format string as an
// error. Running out of memory for the line returns true, so that no report is attempted.
template <typename Char>
bool LoggerWin::WriteRecord(int32_t level, const SYSTEMTIME& time, const char* tag, const Char* format, va_list args) {
    const MessageFormat<Char> message(format, args);
    if (!message.ok()) return false;
    const CleanedTag cleaned = CleanFunctionTag(tag);
    LineBuffer line;
    // Prefix, tag with its ">" and ": ", message, CR LF and the terminating
    // zero the debugger call needs. Without the memory the record is dropped.
    if (!line.Reserve(kPrefixBytesMax + cleaned.kept.size() + 3 + message.ByteBound() + 3)) return true;
    // The prefix goes straight into the reserved bytes; the buffer does not count them until Grow
    // is called.
    char* out = line.End();
    out = Decimal(out, time.wYear, 4);
    *out++ = '-';
    out = Decimal(out, time.wMonth, 2);
    *out++ = '-';
    out = Decimal(out, time.wDay, 2);
    *out++ = ' ';
    out = Decimal(out, time.wHour, 2);
    *out++ = ':';
    out = Decimal(out, time.wMinute, 2);
    *out++ = ':';
    out = Decimal(out, time.wSecond, 2);
    *out++ = '.';
    out = Decimal(out, time.wMilliseconds, 3);
    *out++ = ' ';
    *out++ = '[';
    out = Hex(out, static_cast<unsigned>(::GetCurrentProcessId()), 4);
    *out++ = '.';
    out = Hex(out, static_cast<unsigned>(::GetCurrentThreadId()), 4);
    *out++ = ']';
    *out++ = ' ';
    const char* letters = LevelLetters(level);
    *out++ = letters[0];
    *out++ = letters[1];
    *out++ = ':';
    *out++ = ' ';
    // End() has not moved yet, so the difference is the prefix length. At its longest, with seven
    // 5-digit time fields and two 8-digit ids, it is 66 bytes and fits in kPrefixBytesMax.
    line.Grow(static_cast<size_t>(out - line.End()));
    if (cleaned.present) {
        line.Append(cleaned.kept);
        if (cleaned.lambda) line.Append(">");
        line.Append(": ");
    }
    // A message the platform cannot convert is written empty.
    if (message.RenderTo(line) == MessageFormat<Char>::Result::Failed) return false;
    // The explicit length of 3 makes the terminating zero part of the buffer.
    line.Append({"\r\n", 3});
    // Leaves the zero out of the record's length but directly behind it in memory, so the file
    // gets no zero byte while the debugger call can use data() as a C string.
    const std::string_view record(line.view().data(), line.size() - 1);
    if (debugOutput) ::OutputDebugStringA(record.data());
    CommitLine(record);
    if (fileNoticePending.load(std::memory_order_relaxed)) WriteFileNotice();
    return true;
}

void LoggerWin::WriteGroups(LineGroups& groups) {
    // The file lock is let go after the logger's lock, and the turn was
    // handed on when the last group was asked for: the next writer is then
    // already waiting for the file lock when it is released, so the release
    // and the next wait (each a round trip to the kernel's object) overlap
    // instead of following each other. The file lock is still only ever
    // taken under the logger's lock.
    std::shared_ptr<FileContext> lockHolder;
    {
        const std::lock_guard<Nv::SlimLock> held(lock);
        // Without a context nothing is written to a file; a debugger copy has already gone out by
        // then.
        if (!fileContext) return;
        // The shared reference keeps the context alive if another thread calls Uninitialize
        // between the end of this block and ReleaseLock.
        if (fileContext->WriteGroupsKeepingLock(groups)) lockHolder = fileContext;
        // Only marked here, because writing the notice needs the lock held now; WriteRecord picks
        // it up after the commit.
        if (fileContext->HasNotice()) fileNoticePending = true;
    }
    if (lockHolder) lockHolder->ReleaseLock();
}

void LoggerWin::WriteFileNotice() {
    std::string text;
    {
        const std::lock_guard<Nv::SlimLock> held(lock);
        // Cleared before the notice is written, because that write ends in WriteRecord, which
        // tests the flag again and would otherwise come straight back here.
        fileNoticePending = false;
        if (fileContext) text = fileContext->TakeNotice();
    }
    // The notice is passed as an argument, so percent signs in it are not read as format codes.
    if (!text.empty()) WriteUntaggedA(Warning, "%s", text.c_str());
}

void LoggerWin::WriteStartLine(int32_t level) {
    // CommitLine does not look at the level, so without this check a filtered start line would
    // still leave its empty line behind.
    if (IsFiltered(level)) return;
    DWORD session = 0;
    if (!platform.processIdToSessionId(::GetCurrentProcessId(), &session)) session = 0xDEADBEEF;
    TIME_ZONE_INFORMATION zone = {};
    const DWORD zoneId = platform.timeZoneInformation(&zone);
    int offsetMinutes = 3599;  // shows as +59:59 when the zone is unknown
    // Windows defines the bias as UTC minus local time, hence the minus sign. A Bias of -60 with a
    // DaylightBias of -60 gives +120 minutes in summer, shown as +2:00.
    if (zoneId != TIME_ZONE_ID_INVALID)
        offsetMinutes = -(zone.Bias + (zoneId == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias));
    CommitLine("\r\n");  // an empty line, neither prefixed nor mirrored
    // Division rounds toward zero, so -210 minutes gives -3 hours and a rest of -30, whose sign is
    // dropped to show -3:30.
    const int hours = offsetMinutes / 60;
    const int minutes = std::abs(offsetMinutes - 60 * hours);
    WriteUntaggedA(level, (flags & LogFlag_UtcTimestamps) ? kStartUtc : kStartLocal, hours, minutes,
                   static_cast<unsigned>(session));
}

}  // namespace NvZelLogging
