// The logger against a file context that keeps its lines in memory and a
// platform whose clock, tick count and time zone the test sets.
#include "logging/logger.h"
#include "common/text_conversion.h"
#include "logging/nv_zel_log.h"
#include "testsupport/machine_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace NvZelLogging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the fake platform answers; one test at a time uses it.
struct FakePlatformState {
    // Not zero, because a last refresh of 0 means "never". The tick moves only when a test adds to
    // it, so a refresh falls due exactly where the test puts it.
    ULONGLONG tick = 1'000'000;
    // Wednesday 16 March 2022, 19:11:18.123. The third value is the day of the week. The UTC time
    // below differs in its hour and milliseconds, so a record shows which clock it was stamped
    // with.
    SYSTEMTIME local = {2022, 3, 3, 16, 19, 11, 18, 123};
    SYSTEMTIME utc = {2022, 3, 3, 16, 17, 11, 18, 456};
    TIME_ZONE_INFORMATION zone = {};
    DWORD zoneId = TIME_ZONE_ID_STANDARD;
    DWORD session = 1;
} g_fake;

// Plain function pointers carry no state of their own, so the lambdas capture nothing and answer
// from the global `g_fake`. LoggerWin keeps a reference to this table, which therefore has to
// outlive each logger built on it.
const LoggerPlatform kFakePlatform = {
    [](void) WINAPI -> ULONGLONG { return g_fake.tick; },
    [](LPSYSTEMTIME t) WINAPI { *t = g_fake.local; },
    [](LPSYSTEMTIME t) WINAPI { *t = g_fake.utc; },
    [](LPTIME_ZONE_INFORMATION z) WINAPI -> DWORD {
        *z = g_fake.zone;
        // The returned id tells the logger which of the zone's biases apply, as with
        // GetTimeZoneInformation.
        return g_fake.zoneId;
    },
    [](DWORD, DWORD* s) WINAPI -> BOOL {
        *s = g_fake.session;
        return TRUE;
    },
};

// Shared between a test and the file contexts its logger creates. The contexts hold a reference to
// it, and the logger's destructor may still hand over an auto-close line, so it must be declared
// before the logger and outlive it.
struct Captured {
    std::vector<std::string> lines;  // each handed-over line as it came, CR LF included
    int32_t logLevel = Info;
    bool debugOutput = false;
    int initializeCalls = 0;
    int contexts = 0;
    // Called with each group of lines handed to the context, before they are kept.
    std::function<void(const std::string_view*, size_t)> onGroup;
};

// Stands in for the log file: lines go into `Captured`, and the settings a refresh asks for are
// read from there too. A test can therefore change the level or the debugger mirror while the
// logger runs.
class MemoryFileContext : public FileContext {
public:
    explicit MemoryFileContext(Captured& captured, int32_t level, uint32_t flags)
        : FileContext(std::make_unique<FileSystem::Path>(), L"", L"P", L"C", level, flags), captured_(captured) {}
    // Answers true on the first call for a context and false afterwards, so a later refresh does
    // not look like a fresh set-up. A new context after Uninitialize starts again with true.
    bool Initialize() override {
        ++captured_.initializeCalls;
        return std::exchange(fresh_, false);
    }
    void Write(std::string_view line) override { captured_.lines.emplace_back(line); }
    // Takes groups until an empty one ends the batch. The hook sees a group before its lines are
    // kept, and each view is copied into a string of its own, so nothing here depends on the
    // logger's line buffer afterwards.
    bool WriteGroupsKeepingLock(LineGroups& groups) override {
        for (LineGroup group; !(group = groups.Next()).empty();) {
            if (captured_.onGroup) captured_.onGroup(group.lines, group.count);
            for (size_t i = 0; i < group.count; ++i) captured_.lines.emplace_back(group.lines[i]);
        }
        return false;
    }
    int32_t GetLogLevel() override { return captured_.logLevel; }
    bool GetDebugOutput() override { return captured_.debugOutput; }
    // Goes through Initialize, so `initializeCalls` counts the set-up and each later refresh
    // together. Tests use that count to tell whether a refresh took place.
    Refreshed Refresh() override { return {Initialize(), GetLogLevel(), GetDebugOutput()}; }

private:
    Captured& captured_;
    bool fresh_ = true;
};

class TestLogger : public LoggerWin {
public:
    // Passes no gate, so the level check works on the logger's own and tests do not disturb the
    // process logger's threshold.
    explicit TestLogger(Captured& captured) : LoggerWin(kFakePlatform), captured_(captured) {}
    std::unique_ptr<FileContext> CreateFileContext(const std::wstring&, const std::wstring&, const std::wstring&,
                                                   int32_t level, uint32_t flags) override {
        // Counted so that a test can tell an ignored second initialisation from one that replaced
        // the context.
        ++captured_.contexts;
        return std::make_unique<MemoryFileContext>(captured_, level, flags);
    }
    // Packs the arguments into the va_list that WriteW takes. There is no level check here, so the
    // filtering the tests observe is the one inside the write operation.
    void W(int32_t level, const char* tag, const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        WriteW(level, tag, format, args);
        va_end(args);
    }
    void A(int32_t level, const char* tag, const char* format, ...) {
        va_list args;
        va_start(args, format);
        WriteA(level, tag, format, args);
        va_end(args);
    }

private:
    Captured& captured_;
};

class LoggerTest : public ::testing::Test {
protected:
    // Tests change the global clock and time zone, so each one starts from a fresh state and does
    // not depend on the order they run in.
    void SetUp() override { g_fake = FakePlatformState{}; }
    // The lines after the empty line and start line of an initialisation.
    std::vector<std::string> Records() const {
        // Only lines holding the start text and bare CR LF lines are left out. End and auto-close
        // lines stay in the result, and so would failure records.
        std::vector<std::string> out;
        for (const std::string& line : captured.lines)
            if (line != "\r\n" && line.find("LOGGING STARTED") == std::string::npos) out.push_back(line);
        return out;
    }
    // The message part of a record line, without CR LF.
    static std::string Message(const std::string& line) {
        // The first ": " after the "] " is the one behind the level letters, so a tag stays part
        // of the result. For "]  I: T: x" and CR LF this gives "T: x"; the 4 taken off are that ":
        // " and the CR LF.
        const size_t at = line.find(": ", line.find("] "));
        return line.substr(at + 2, line.size() - at - 4);
    }
    Captured captured;
};

// Pads to four digits but does not cut: 0x1a gives "001a", and an id above 0xffff keeps its extra
// digits. A DWORD needs at most eight digits, so 16 characters are enough.
std::string Hex4(DWORD value) {
    char text[16];
    snprintf(text, sizeof text, "%04lx", static_cast<unsigned long>(value));
    return text;
}

// Compares the whole line, with ids taken from the running process and thread. The regular
// expression then pins the shape alone: 23 characters of time, and two hexadecimal ids of at least
// four digits.
TEST_F(LoggerTest, RecordLineHasTimePidTidLettersTagMessageAndCrLf) {
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    logger.W(Info, "Kivo::SendDeviceData", L"Sending %s %d", L"device data", 7);
    ASSERT_EQ(Records().size(), 1u);
    const std::string expected = "2022-03-16 19:11:18.123 [" + Hex4(::GetCurrentProcessId()) + "." +
                                 Hex4(::GetCurrentThreadId()) + "]  I: Kivo::SendDeviceData: Sending device data 7\r\n";
    EXPECT_EQ(Records()[0], expected);
    EXPECT_TRUE(std::regex_match(Records()[0], std::regex(R"(.{23} \[[0-9a-f]{4,}\.[0-9a-f]{4,}\] .*\r\n)")));
}

// Both clocks share the date, so the hour (17, not 19) and the milliseconds (456, not 123) prove
// which was read. The 23 characters are the date, a blank and the time down to milliseconds.
TEST_F(LoggerTest, UtcFlagTakesTheUtcClock) {
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, LogFlag_UtcTimestamps);
    logger.A(Info, nullptr, "x");
    EXPECT_EQ(Records().at(0).substr(0, 23), "2022-03-16 17:11:18.456");
}

// Covers values outside the named levels as well. The comparison is signed, so -1 passes each
// threshold here, while 7 is dropped by each; both have blank letters.
TEST_F(LoggerTest, LevelLettersAndFilteringForEveryLevelAndThreshold) {
    const std::vector<std::pair<int32_t, std::string>> letters = {{0, "  "}, {1, "*F"}, {2, "*E"}, {3, ".W"}, {4, " I"},
                                                                  {5, " D"}, {6, " V"}, {7, "  "}, {-1, "  "}};
    for (const int32_t threshold : {0, 4, 6}) {
        Captured local;
        // The file context's setting matches the level passed to InitializeW, so a refresh leaves
        // the threshold where the case wants it.
        local.logLevel = threshold;
        TestLogger logger(local);
        logger.InitializeW(nullptr, L"P", L"C", threshold, 0);
        // Drops whatever the initialisation wrote, so that only the records of the loop below are
        // compared.
        local.lines.clear();
        for (const auto& [level, text] : letters) {
            ::SetLastError(1234);
            logger.A(level, "T::F", "level %d", level);
            // Checked for written and filtered records alike: neither path may change the caller's
            // last-error value.
            EXPECT_EQ(::GetLastError(), 1234u) << level;
            EXPECT_EQ(logger.IsEnabled(level), level <= threshold);
        }
        std::vector<std::string> seen;
        // The two characters after "] " are the level letters. For threshold 4 the expected list
        // has six entries: levels 0 to 4, then -1.
        for (const std::string& line : local.lines) seen.push_back(line.substr(line.find("] ") + 2, 2));
        std::vector<std::string> expected;
        for (const auto& [level, text] : letters)
            if (level <= threshold) expected.push_back(text);
        EXPECT_EQ(seen, expected) << "threshold " << threshold;
    }
}

TEST_F(LoggerTest, RecordsBeforeInitialiseLeaveNoTrace) {
    TestLogger logger(captured);
    logger.A(Fatal, "T", "dropped");
    // With no refresh so far the check takes the out-of-line path, finds no file context and must
    // still answer "filtered", even for Fatal. It must not create a context on the way.
    EXPECT_TRUE(logger.IsFiltered(Fatal));
    EXPECT_EQ(captured.contexts, 0);
    EXPECT_TRUE(captured.lines.empty());
}

TEST_F(LoggerTest, TagCleanup) {
    // A lambda is shortened only when the tag ends in "()", so "A::<lambda_x1y2>::Run" stays
    // whole. A tag that is nothing but the anonymous prefix still counts as present and leaves ":
    // ", unlike null or "". The prefix match is case-sensitive.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {nullptr, ""},
        {"", ""},
        {"`anonymous-namespace'::GetIpAddress", "::GetIpAddress: "},
        {"`anonymous-namespace'", ": "},
        {"A::B::<lambda_x1y2>::operator ()", "A::B::<lambda>: "},
        {"A::<lambda_x1y2>::Run", "A::<lambda_x1y2>::Run: "},
        {"Foo()", "Foo(): "},
        {"<lambda_()", "<lambda>: "},
        {"X<lambda_", "X<lambda_: "},  // does not end with "()"
        {"ab()", "ab(): "},
        {"`Anonymous-namespace'::F", "`Anonymous-namespace'::F: "},
        {"Kivo::SendDeviceData", "Kivo::SendDeviceData: "},
    };
    // The null case is printed as a word, since a null pointer must not be streamed as a string.
    for (const auto& [tag, expected] : cases) EXPECT_EQ(NormalizeFunctionTag(tag), expected) << (tag ? tag : "null");

    // The table checks the function that builds a string, while a record writes its tag without
    // one. These two records check that the record leaves out the ": " of a missing tag as well.
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    logger.A(Info, nullptr, "m1");
    logger.A(Info, "", "m2");
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_THAT(Records()[0], HasSubstr("]  I: m1\r\n"));
    EXPECT_THAT(Records()[1], HasSubstr("]  I: m2\r\n"));
}

TEST_F(LoggerTest, ConversionLettersFollowTheProgramConvention) {
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    // "%s" follows the width of the format: wide text in a wide message, narrow in a narrow one.
    // "%hs" and "%ls" name the width themselves and mean the same in both.
    logger.W(Info, nullptr, L"[%s|%hs|%ls|%d|%08x]", L"wide", "narrow", L"wide2", -5, 0xbeef);
    logger.A(Info, nullptr, "[%s|%ls|%hs]", "narrow", L"wide", "n2");
    logger.W(Info, nullptr, L"\u00e9\u4e2d");
    ASSERT_EQ(Records().size(), 3u);
    EXPECT_EQ(Message(Records()[0]), "[wide|narrow|wide2|-5|0000beef]");
    EXPECT_EQ(Message(Records()[1]), "[narrow|wide|n2]");
    EXPECT_EQ(Message(Records()[2]), "\xc3\xa9\xe4\xb8\xad");
}

// Narrow texts are UTF-8 throughout the program: a body logged through
// "%hs" must reach the file with the bytes it was sent with.
TEST_F(LoggerTest, NarrowArgumentsReachTheLineByteForByte) {
    // Some literals are split in two because a hexadecimal escape takes in each hex digit that
    // follows. Without the split, the "f" after "\xbc" would be read as part of the escape.
    const std::string texts[] = {
        "Pr\xc3\xbc"
        "f",                                             // two-byte sequence
        "\xe4\xb8\xad\xe6\x96\x87",                      // three-byte sequences
        "emoji \xf0\x9f\x98\x80 and \xf0\x90\x8d\x88!",  // four-byte sequences (surrogate pairs in UTF-16)
        "{\"manufacturer\":\"Pr\xc3\xbc"
        "f GmbH\",\"model\":\"\xc3\x85\xc3\xa9\"}",
        // the edges of the well-formed ranges: U+0080, U+07FF, U+0800, U+D7FF,
        // U+E000, U+FFFF, U+10000, U+10FFFF
        "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
    };
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Checks the sample before the logger sees it. If the conversion to UTF-16 and back
        // changed the text, the comparisons below would blame the logger for it.
        ASSERT_EQ(WideToUtf8(Utf8ToWide(text)), text) << "the platform keeps well-formed text";
        captured.lines.clear();
        logger.W(Info, "Kivo::SendDeviceData", L"Json data:%hs", text.c_str());
        // In a wide format "%S" takes a narrow argument, so this has to give the same bytes as
        // "%hs".
        logger.W(Info, nullptr, L"[%S]", text.c_str());
        logger.A(Info, nullptr, "%s", text.c_str());
        logger.A(Info, nullptr, "[%ls]", Utf8ToWide(text).c_str());
        ASSERT_EQ(captured.lines.size(), 4u);
        EXPECT_EQ(Message(captured.lines[0]), "Kivo::SendDeviceData: Json data:" + text);
        EXPECT_EQ(Message(captured.lines[1]), "[" + text + "]");
        EXPECT_EQ(Message(captured.lines[2]), text);
        EXPECT_EQ(Message(captured.lines[3]), "[" + text + "]");
    }
    // UTF-8 that is not well-formed reaches a wide message as the platform's
    // conversion to UTF-16 and back makes it (U+FFFD for what it cannot
    // read), well-formed text around it unchanged.
    const std::string illFormed[] = {
        "overlong \xc0\xaf slash",
        "surrogate \xed\xa0\x80 half",
        "beyond \xf4\x90\x80\x80 max",
        "cut \xe4\xb8 short",
        "lone \x80 trail",
        "\xf0\x9f\x98 at the end \xe4",
        "Pr\xc3\xbc"
        "f\xff\xc3\xbc\xfe!",
        "\xe0\x80\x80 \xf5\x80\x80\x80 \xc3\xbc",
    };
    for (const std::string& text : illFormed) {
        captured.lines.clear();
        logger.W(Info, nullptr, L"[%hs]", text.c_str());
        ASSERT_EQ(captured.lines.size(), 1u);
        EXPECT_EQ(Message(captured.lines[0]), "[" + WideToUtf8(Utf8ToWide(text)) + "]") << text;
        // Makes sure the sample really is ill-formed: were it to survive the conversion unchanged,
        // the expectation above would prove nothing.
        EXPECT_NE(Message(captured.lines[0]), "[" + text + "]") << text;
    }
    // A narrow message keeps its bytes as they are.
    captured.lines.clear();
    // Each unreadable byte becomes U+FFFD, the bytes ef bf bd: the lone ff, and the c3 whose
    // second byte is missing at the end. The narrow message below keeps both bytes as they came.
    logger.W(Info, nullptr, L"%hs",
             "a\xff"
             "b\xc3");
    logger.A(Info, nullptr, "%s",
             "a\xff"
             "b\xc3");
    ASSERT_EQ(captured.lines.size(), 2u);
    EXPECT_EQ(Message(captured.lines[0]),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
    EXPECT_EQ(Message(captured.lines[1]),
              "a\xff"
              "b\xc3");
}

TEST_F(LoggerTest, LongNarrowArgumentsAreWrittenWholeAndCountedInUtf16Units) {
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    // 64 KB of mixed text, 49,152 UTF-16 units: one record, byte for byte.
    std::string body;
    while (body.size() < 65536)
        body +=
            "Pr\xc3\xbc"
            "f \xf0\x9f\x98\x80 \xe4\xb8\xad {\"k\":1}, ";
    // One repeat is 24 bytes, or 19 UTF-16 units. Cutting 65,536 back by its remainder of 16
    // leaves 65,520 bytes, which is 2,730 whole repeats, so the text does not end inside a
    // character.
    body.resize(65536 - 65536 % 24);
    captured.lines.clear();
    logger.W(Info, "T", L"Json data:%hs", body.c_str());
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(Message(captured.lines[0]), "T: Json data:" + body);

    // The limit counts UTF-16 units, not bytes: 32,767 four-byte characters
    // are 65,534 units (131,068 bytes); one more unit fits, two do not.
    std::string pairs;
    for (int i = 0; i < 32767; ++i) pairs += "\xf0\x9f\x98\x80";
    captured.lines.clear();
    // 65,534 units and one "!" make 65,535, the longest message that is written. The second call
    // makes 65,536 and is replaced by the failure record, which shows the unexpanded format and
    // not the text.
    logger.W(Info, nullptr, L"%hs!", pairs.c_str());
    logger.W(Info, nullptr, L"%hs!!", pairs.c_str());
    ASSERT_EQ(captured.lines.size(), 2u);
    EXPECT_EQ(Message(captured.lines[0]), pairs + "!");
    EXPECT_THAT(captured.lines[1], HasSubstr("] *E: NV_ZEL_LOG failure: too large message. Format: %hs!!\r\n"));
    // The same bytes in a narrow message are more than 65,535 bytes.
    captured.lines.clear();
    logger.A(Info, nullptr, "%s", pairs.c_str());
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_THAT(captured.lines[0], HasSubstr("] *E: NV_ZEL_LOG failure: too large message. Format: %s\r\n"));
}

TEST_F(LoggerTest, WidthsPrecisionsAndNumbers) {
    // Each case carries its own call because the number and types of the arguments differ, and
    // variadic arguments cannot be kept in a table.
    struct WideCase {
        std::string expected;
        std::function<void(TestLogger&)> log;
    };
    const std::vector<WideCase> cases = {
        {"[   ab|ab   |a|000ab]",
         [](TestLogger& l) { l.W(Info, nullptr, L"[%5s|%-5s|%.1s|%05s]", L"ab", L"ab", L"ab", L"ab"); }},
        // Widths count the format's units: four UTF-16 units for "Prüf".
        {"[  Pr\xc3\xbc"
         "f|Pr\xc3\xbc"
         "f  ]",
         [](TestLogger& l) {
             // The argument is five bytes but four UTF-16 units, so a width of 6 adds two blanks.
             l.W(Info, nullptr, L"[%6hs|%-6hs]",
                 "Pr\xc3\xbc"
                 "f",
                 "Pr\xc3\xbc"
                 "f");
         }},
        {"[ Pr\xc3\xbc"
         "f]",
         [](TestLogger& l) {
             // In a narrow format the unit is the byte: the same five-byte text at width 6 gets
             // one blank, where the wide format gave two.
             l.A(Info, nullptr, "[%6s]",
                 "Pr\xc3\xbc"
                 "f");
         }},
        // A precision never cuts a character in two.
        {"[Pr|Pr\xc3\xbc]",
         [](TestLogger& l) {
             // The precision counts bytes of the narrow argument. Three bytes end in the middle of
             // the two-byte "\xc3\xbc", which is left out whole; four bytes include it.
             l.W(Info, nullptr, L"[%.3hs|%.4hs]",
                 "Pr\xc3\xbc"
                 "f",
                 "Pr\xc3\xbc"
                 "f");
         }},
        {"[Pr|x]",
         [](TestLogger& l) {
             // The limit for "%.1ls" counts bytes of the UTF-8 output: "x" uses up the single one,
             // and the two-byte character after it no longer fits.
             l.A(Info, nullptr, "[%.3s|%.1ls]",
                 "Pr\xc3\xbc"
                 "f",
                 L"x\u00fc");
         }},
        {"[|\xf0\x9f\x98\x80]",
         [](TestLogger& l) { l.W(Info, nullptr, L"[%.1s|%.2s]", L"\U0001F600", L"\U0001F600"); }},
        // A precision stops the reading: the argument needs no terminating zero.
        {"[abc]",
         [](TestLogger& l) {
             // Exactly three characters with no zero behind them, so reading a fourth would run
             // past the array.
             static const char unterminated[3] = {'a', 'b', 'c'};
             l.W(Info, nullptr, L"[%.3hs]", unterminated);
         }},
        {"[   7|8  |ab|(null)|(null)]",
         [](TestLogger& l) {
             // A negative width taken from "*" means left-aligned: -3 with 8 gives "8" and two
             // blanks. A null string argument prints as "(null)" for both widths of text.
             l.W(Info, nullptr, L"[%*d|%-*d|%.*s|%s|%hs]", 4, 7, -3, 8, 2, L"abc", static_cast<const wchar_t*>(nullptr),
                 static_cast<const char*>(nullptr));
         }},
        {"[-5|4294967295|ff|FF|0x1f|+3|-0001|1.500|1.500000e+002|-9000000000|18446744073709551615|-2|255|00000010]",
         [](TestLogger& l) {
             // The short conversions cut the argument down first: 65534 as a signed 16-bit value
             // is -2, and the low eight bits of 511 are 255. In "%05d" the sign counts towards the
             // width, giving "-0001". The exponent has three digits, and "%p" is expected as eight
             // digits without "0x".
             l.W(Info, nullptr, L"[%d|%u|%x|%X|%#x|%+d|%05d|%.3f|%e|%I64d|%llu|%hd|%hhu|%p]", -5, 0xFFFFFFFFu, 255, 255,
                 31, 3, -1, 1.5, 150.0, -9000000000LL, 18446744073709551615ULL, 65534, 511,
                 reinterpret_cast<void*>(16));
         }},
        {"[2.25|x|y|\xc3\xbc|\xc3\xbc|%]",
         [](TestLogger& l) {
             // In a wide format "%c" and "%lc" take a wide character and "%hc" a narrow one. "%%"
             // prints one percent sign and takes no argument.
             l.W(Info, nullptr, L"[%.2Lf|%c|%hc|%c|%lc|%%]", 2.25L, L'x', 'y', L'\u00fc', L'\u00fc');
         }},
        {"[z|\xc3\xbc|q]", [](TestLogger& l) { l.A(Info, nullptr, "[%c|%lc|%C]", 'z', L'\u00fc', L'q'); }},
    };
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    for (const WideCase& c : cases) {
        captured.lines.clear();
        c.log(logger);
        ASSERT_EQ(captured.lines.size(), 1u) << c.expected;
        EXPECT_EQ(Message(captured.lines[0]), c.expected);
    }
}

TEST_F(LoggerTest, FormatsThatCannotBeRenderedGiveTheFailureRecord) {
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    // The target "%n" would write to, had it been carried out. It starts at 0 and must still be 0
    // after the wide and the narrow attempt.
    int count = 0;
    // In turn: a format that ends inside a conversion, the refused "%n", an unknown letter, a
    // positional argument, and a width beyond the longest message. Each gives the same failure
    // text as a message that is too long.
    const std::vector<const wchar_t*> wide = {L"100%", L"count%n", L"%y", L"%1$d", L"%70000d"};
    for (const wchar_t* format : wide) {
        captured.lines.clear();
        logger.W(Info, "T", format, &count, 1);
        ASSERT_EQ(captured.lines.size(), 1u);
        // The caller's tag "T" is missing from the expected text, and the level is *E although the
        // call was made at Info: the failure record replaces the original one, tag and level
        // included.
        EXPECT_EQ(Message(captured.lines[0]), "NV_ZEL_LOG failure: too large message. Format: " + WideToUtf8(format));
        EXPECT_THAT(captured.lines[0], HasSubstr("] *E: NV_ZEL_LOG"));
    }
    EXPECT_EQ(count, 0);  // "%n" wrote nothing
    captured.lines.clear();
    logger.A(Info, "T", "%n", &count);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(Message(captured.lines[0]), "NV_ZEL_LOG failure: too large message. Format: %n");
    EXPECT_EQ(count, 0);
}

TEST_F(LoggerTest, MessagesAtTheBufferLimits) {
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    // Lengths just below and at 2,048, and 65,535, the longest message allowed. Each must come out
    // whole, wide and narrow.
    for (const size_t units : {size_t{2047}, size_t{2048}, size_t{65535}}) {
        const std::wstring wide(units, L'w');
        const std::string narrow(units, 'n');
        captured.lines.clear();
        logger.W(Info, "T", L"%s", wide.c_str());
        logger.A(Info, "T", "%s", narrow.c_str());
        ASSERT_EQ(captured.lines.size(), 2u) << units;
        EXPECT_EQ(Message(captured.lines[0]), "T: " + std::string(units, 'w'));
        EXPECT_EQ(Message(captured.lines[1]), "T: " + narrow);
    }
    captured.lines.clear();
    const std::wstring wide(65536, L'w');
    const std::string narrow(65536, 'n');
    ::SetLastError(77);
    logger.W(Info, "T", L"big %s", wide.c_str());
    logger.A(Info, "T", "big %s", narrow.c_str());
    // One check for both calls: the failure path has to restore the caller's last-error value just
    // as a normal write does.
    EXPECT_EQ(::GetLastError(), 77u);
    ASSERT_EQ(captured.lines.size(), 2u);
    EXPECT_THAT(captured.lines[0], HasSubstr("] *E: NV_ZEL_LOG failure: too large message. Format: big %s\r\n"));
    EXPECT_THAT(captured.lines[1], HasSubstr("] *E: NV_ZEL_LOG failure: too large message. Format: big %s\r\n"));
}

TEST_F(LoggerTest, StartLineForTimeZonesInLocalAndUtcMode) {
    struct Case {
        LONG bias;
        LONG standardBias;
        LONG daylightBias;
        DWORD zoneId;
        const char* local;
        const char* utc;
    };
    // The offset shown is the negated sum of the bias and, by zone id, the standard or daylight
    // part: -120 gives +2:00, 210 gives -3:30, and -60 with a daylight -60 gives +2:00 again. The
    // -60 in the standard and unknown rows must not be counted. An invalid answer shows as +59:59.
    const std::vector<Case> cases = {
        {-120, 0, -60, TIME_ZONE_ID_STANDARD, "(UTC+2:00, session: 0x1)", "(UTC+00:00, local:+2:00, session: 0x1)"},
        {210, 0, -60, TIME_ZONE_ID_STANDARD, "(UTC-3:30, session: 0x1)", "(UTC+00:00, local:-3:30, session: 0x1)"},
        {0, 0, -60, TIME_ZONE_ID_UNKNOWN, "(UTC+0:00, session: 0x1)", "(UTC+00:00, local:+0:00, session: 0x1)"},
        {-60, 0, -60, TIME_ZONE_ID_DAYLIGHT, "(UTC+2:00, session: 0x1)", "(UTC+00:00, local:+2:00, session: 0x1)"},
        {0, 0, 0, TIME_ZONE_ID_INVALID, "(UTC+59:59, session: 0x1)", "(UTC+00:00, local:+59:59, session: 0x1)"},
    };
    for (const Case& c : cases) {
        for (const uint32_t flags : {0u, uint32_t{LogFlag_UtcTimestamps}}) {
            g_fake.zone = {};
            g_fake.zone.Bias = c.bias;
            g_fake.zone.StandardBias = c.standardBias;
            g_fake.zone.DaylightBias = c.daylightBias;
            g_fake.zoneId = c.zoneId;
            Captured local;
            {
                // Scoped so that the logger is gone before its lines are looked at. By then the
                // auto-close line may have been added, which is why the check below asks for at
                // least two lines and not for exactly two.
                TestLogger logger(local);
                logger.InitializeW(nullptr, L"P", L"C", Info, flags);
            }
            ASSERT_GE(local.lines.size(), 2u);
            EXPECT_EQ(local.lines[0], "\r\n");
            EXPECT_EQ(Message(local.lines[1]), std::string("***  LOGGING STARTED  *** ") + (flags ? c.utc : c.local));
            EXPECT_THAT(local.lines[1], HasSubstr("]  I: ***  LOGGING STARTED"));
        }
    }
}

TEST_F(LoggerTest, SettingsChangeOnlyAfterTheRefreshInterval) {
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    // The context now answers Verbose, but the logger goes on using Info until a refresh asks for
    // the setting again.
    captured.logLevel = Verbose;
    captured.debugOutput = false;
    g_fake.tick += LoggerWin::kRefreshIntervalMs;  // exactly 60 s: not yet
    // The query itself performs the refresh when one is due, so these checks move the logger's
    // state as well as read it.
    EXPECT_FALSE(logger.IsEnabled(Debug));
    g_fake.tick += 1;
    EXPECT_TRUE(logger.IsEnabled(Debug));
    captured.logLevel = Warning;
    g_fake.tick += 30'000;
    EXPECT_TRUE(logger.IsEnabled(Debug));
    // 30,000 + 30,001 ms is one past the interval, counted from the refresh that the previous step
    // triggered and not from the initialisation.
    g_fake.tick += 30'001;
    EXPECT_FALSE(logger.IsEnabled(Info));
    EXPECT_EQ(captured.initializeCalls, 3);  // at set-up and after each interval
}

// The inline level check compares the low 32 bits of the ticks; the
// interval must hold across the point where they wrap and when a refresh
// happened at a tick whose low half is 0.
TEST_F(LoggerTest, RefreshIntervalHoldsWhereTheLowTickWraps) {
    // The first start lies 10 s before the low half wraps, the third 15 ticks before, and the last
    // wraps only in the second interval. The second start has a low half of 0, which the inline
    // check cannot tell from "never refreshed"; it goes out of line, where the 64-bit tick finds
    // the refresh not yet due.
    for (const ULONGLONG start : {0xFFFFFFFFull - 10'000, 0x100000000ull, 0x1FFFFFFF0ull, 0xFFFF0000ull}) {
        SCOPED_TRACE(start);
        g_fake.tick = start;
        Captured local;
        TestLogger logger(local);
        logger.InitializeW(nullptr, L"P", L"C", Info, 0);
        local.logLevel = Verbose;
        g_fake.tick = start + LoggerWin::kRefreshIntervalMs;
        EXPECT_TRUE(logger.DropsRecord(Debug));
        // Still 1: at exactly 60,000 ms no refresh may happen, even if the inline check has sent
        // the record to the slow path.
        EXPECT_EQ(local.initializeCalls, 1);
        g_fake.tick += 1;
        EXPECT_FALSE(logger.DropsRecord(Debug));
        EXPECT_EQ(local.initializeCalls, 2);
        local.logLevel = Info;
        g_fake.tick += LoggerWin::kRefreshIntervalMs;
        // The setting is back at Info, but a full interval has only just been reached, so Debug
        // still passes under the Verbose read at the last refresh.
        EXPECT_FALSE(logger.DropsRecord(Debug));
        EXPECT_EQ(local.initializeCalls, 2);
    }
}

TEST_F(LoggerTest, UninitialiseThenInitialiseWritesEndAndNewStart) {
    {
        TestLogger logger(captured);
        logger.InitializeW(L"ns", L"P", L"C", Info, 0);
        // Logging is already started, so neither the new names nor the new level and flags take
        // effect. The context count below stays at 1.
        logger.InitializeW(L"other", L"Q", L"D", Verbose, LogFlag_UtcTimestamps);  // ignored
        EXPECT_EQ(captured.contexts, 1);
        logger.A(Info, nullptr, "one");
        ::SetLastError(55);
        logger.Uninitialize();
        EXPECT_EQ(::GetLastError(), 55u);
        logger.A(Info, nullptr, "dropped: no file context");
        logger.InitializeW(L"ns", L"P", L"C", Info, 0);
        logger.A(Info, nullptr, "two");
    }
    // Counted after the inner scope, so the destructor's line is included: empty, start, "one" and
    // end for the first session, then empty, start, "two" and auto-close for the second. A new
    // session gets its own empty line and start line.
    ASSERT_EQ(captured.lines.size(), 8u);
    EXPECT_EQ(captured.contexts, 2);
    EXPECT_EQ(captured.lines[0], "\r\n");
    EXPECT_THAT(captured.lines[1], HasSubstr("***  LOGGING STARTED  ***"));
    EXPECT_THAT(captured.lines[2], HasSubstr(": one\r\n"));
    EXPECT_THAT(captured.lines[3], HasSubstr("]  I: ***  LOGGING ENDED  ***\r\n"));
    EXPECT_EQ(captured.lines[4], "\r\n");
    EXPECT_THAT(captured.lines[5], HasSubstr("***  LOGGING STARTED  ***"));
    EXPECT_THAT(captured.lines[6], HasSubstr(": two\r\n"));
    EXPECT_THAT(captured.lines[7], HasSubstr("]  I: ***  LOG AUTO-CLOSED ***\r\n"));
}

TEST_F(LoggerTest, BannerAtDebugAndDeferredStart) {
    {
        TestLogger logger(captured);
        // The tick stands still in this test. The set-up below must therefore happen on the first
        // record after InitializeW, without waiting for a minute to pass since this call.
        logger.A(Info, nullptr, "refresh of the unstarted logger");
        logger.InitializeW(nullptr, L"P", L"C", Info, LogFlag_BannerAtDebug | LogFlag_DeferredStart);
        // With a deferred start, InitializeW neither initialises the file context nor writes a
        // line; both wait for the first record.
        EXPECT_EQ(captured.initializeCalls, 0);
        EXPECT_TRUE(captured.lines.empty());
        // Differs from the Info passed to InitializeW. That "second" is written at Debug shows
        // that the threshold comes from the file context once it has been set up.
        captured.logLevel = Debug;
        logger.A(Verbose, nullptr, "first");  // sets up; the setting then filters Verbose
        EXPECT_EQ(captured.initializeCalls, 1);
        logger.A(Debug, nullptr, "second");
    }
    // Empty line, start line, "second" and the auto-close line. "first" started logging but was
    // itself filtered, so it is not among them.
    ASSERT_EQ(captured.lines.size(), 4u);
    EXPECT_THAT(captured.lines[1], HasSubstr("]  D: ***  LOGGING STARTED"));
    EXPECT_THAT(captured.lines[2], HasSubstr("]  D: second"));
    EXPECT_THAT(captured.lines[3], HasSubstr("]  D: ***  LOG AUTO-CLOSED ***"));
}

// The inline check reads 32-bit ticks (GetTickCount), which wrap every
// 49.7 days: the minute since the last refresh is counted across the wrap.
TEST(LevelGateTest, TheRefreshIsDueAMinuteAfterTheLastOneAcrossTheTickWrap) {
    struct Case {
        const char* name;
        uint32_t last;
        uint32_t now;
        bool due;
    };
    // The distance is taken modulo 2^32: from 0xFFFFF000 to 0x1000 is 8,192 ms, not yet due, and
    // to 0xF000 it is 65,536 ms, due. The last row is 2,147,483,664 ms apart, which a signed
    // difference would turn negative. A last tick of 0 means "never" and is due whatever the
    // distance.
    const std::vector<Case> cases = {
        {"never refreshed", 0, 5, true},
        {"within the minute", 1000, 61000, false},
        {"just past the minute", 1000, 61001, true},
        {"within the minute across the wrap", 0xFFFFF000u, 0x00001000u, false},
        {"past the minute across the wrap", 0xFFFFF000u, 0x0000F000u, true},
        {"a record after the wrap from long ago", 0x80000000u, 0x00000010u, true},
    };
    for (const Case& c : cases) {
        LevelGate gate;
        gate.lastRefresh = c.last;
        EXPECT_EQ(gate.RefreshMayBeDue(c.now), c.due) << c.name;
    }
}

// Reads OutputDebugStringA's shared buffer the way a debug monitor does.
class DebugMonitor {
public:
    // Creates the objects by the names OutputDebugStringA looks for. The ready event starts
    // signalled, so the first writer gets in at once; after that each writer needs a Release. Both
    // events reset themselves, so one signal admits one writer.
    DebugMonitor()
        : mutex_(::CreateMutexW(nullptr, FALSE, L"DBWinMutex")),
          ready_(::CreateEventW(nullptr, FALSE, TRUE, L"DBWIN_BUFFER_READY")),
          data_(::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY")),
          mapping_(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER")),
          view_(static_cast<const char*>(::MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 4096))) {}
    // The body runs before the members are destroyed, so the view is unmapped while its mapping is
    // still open.
    ~DebugMonitor() { ::UnmapViewOfFile(view_); }
    // The string in the buffer if this process wrote it, else empty.
    std::string Current() const {
        // The buffer begins with the writer's process id, followed by the text. Other programs on
        // the machine may write there too, and their strings must not be taken for the logger's.
        if (*reinterpret_cast<const DWORD*>(view_) != ::GetCurrentProcessId()) return {};
        // The length is bounded by the 4,092 bytes left after the id, so a text without a
        // terminating zero cannot lead the read out of the view.
        return std::string(view_ + sizeof(DWORD), strnlen(view_ + sizeof(DWORD), 4096 - sizeof(DWORD)));
    }
    // Lets the next writer in.
    void Release() { ::SetEvent(ready_.get()); }

private:
    // First, taken before the buffer's objects are opened: one debug monitor
    // at a time among the test programs (this one also runs as its
    // heap-checked twin), or two monitors would take each other's strings.
    testsupport::MachineTurn turn_{L"Local\\KivoTestsDebugMonitor"};
    Nv::UniqueMutex mutex_;
    Nv::UniqueEvent ready_;
    Nv::UniqueEvent data_;
    Nv::UniqueKernelHandle mapping_;
    const char* view_;
};

TEST_F(LoggerTest, MirroredRecordReachesTheDebuggerBeforeTheFile) {
    DebugMonitor monitor;
    // Set before InitializeW, because the logger learns of the mirror from its file context and
    // would otherwise pick it up only at a later refresh.
    captured.debugOutput = true;
    // What the debugger's buffer held when each line reached the file
    // context. OutputDebugStringA has copied its string there before it
    // returns, and no other string replaces it until the monitor releases the
    // buffer, so this shows the order without racing a reader thread.
    std::vector<std::string> bufferAtFile;
    // Runs before the group's lines are kept. It has to release the buffer each time, or the next
    // mirrored string would be held up waiting for it.
    captured.onGroup = [&](const std::string_view*, size_t) {
        bufferAtFile.push_back(monitor.Current());
        monitor.Release();
    };
    TestLogger logger(captured);
    logger.InitializeW(nullptr, L"P", L"C", Info, 0);
    const size_t before = captured.lines.size();
    logger.A(Info, "T", "mirror me");
    ASSERT_EQ(captured.lines.size(), before + 1);
    EXPECT_THAT(captured.lines.back(), HasSubstr("]  I: T: mirror me\r\n"));
    // Guards the call to back() below, which must not be made on an empty vector.
    ASSERT_FALSE(bufferAtFile.empty());
    EXPECT_EQ(bufferAtFile.back(), captured.lines.back());
    // Filtered records are not mirrored either.
    logger.A(Debug, "T", "not mirrored");
    // Release lets a writer in but does not clear the buffer, so the last mirrored line is still
    // there. Had the Debug record been mirrored, it would have replaced that line.
    EXPECT_EQ(monitor.Current(), captured.lines.back());
    // The hook refers to locals of this test, while `captured` belongs to the fixture and outlives
    // them. It is removed before the logger's destructor hands over its closing line.
    captured.onGroup = nullptr;
}

}  // namespace
}  // namespace NvZelLogging
