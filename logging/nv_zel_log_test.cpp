// The front end with the process-wide logger, its real settings and files.
#include "logging/nv_zel_log.h"
#include "testsupport/child_process.h"
#include "testsupport/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(NvZelLogTest, LifecycleOfTheProcessLogger) {
    testsupport::LogCapture capture;
    ::SetLastError(4321);
    // No refresh is recorded yet (lastRefresh is 0), so the inline check takes the slow path, and
    // even Fatal, the most severe level, must be dropped there.
    NvZelLog_WriteTaggedW(NvZelLogging::Fatal, "Early::Record", L"before initialise");
    EXPECT_FALSE(NvZelLog_IsEnabled(NvZelLogging::Fatal));
    // Read before Lines(), since file calls on this thread may replace the last-error value.
    EXPECT_EQ(::GetLastError(), 4321u);
    EXPECT_THAT(capture.Lines(), IsEmpty());

    capture.Start(NvZelLogging::Info);  // as the plugin starts it: Info, no options
    ::SetLastError(4321);
    EXPECT_TRUE(NvZelLog_IsEnabled(NvZelLogging::Info));
    EXPECT_FALSE(NvZelLog_IsEnabled(NvZelLogging::Debug));
    NvZelLog_WriteW(NvZelLogging::Info, L"Version %hs", "1.2.3");
    NvZelLog_WriteTaggedW(NvZelLogging::Warning, "Kivo::SendDeviceData", L"code %d", 7);
    NvZelLog_WriteTaggedA(NvZelLogging::Error, "`anonymous-namespace'::Probe", "narrow %s", "text");
    // Debug is 5 and the threshold 4, so this returns before va_start; the exact list below has no
    // place for it.
    NvZelLog_WriteA(NvZelLogging::Debug, "filtered");
    NvZelLog_Flush();
    EXPECT_EQ(::GetLastError(), 4321u);
    NvZelLog_Uninitialize();
    // An initialise call does nothing while logging is started, so each change of namespace needs
    // the end call before it. The null namespace sends this start and end to a file the capture
    // does not read.
    NvZelLog_InitializeDefaultW(L"Tessaline", L"tessaline_kivo_plugin", NvZelLogging::Info, 0);  // another file
    NvZelLog_Uninitialize();
    NvZelLog_InitializeW(capture.namespaceName().c_str(), L"Tessaline", L"tessaline_kivo_plugin", NvZelLogging::Info,
                         0);
    NvZelLog_WriteTaggedW(NvZelLogging::Info, "Kivo::Again", L"again");

    // A blank line stands before each start line, and the second start appends to the same file.
    // The tag loses its `anonymous-namespace' part. No end line follows the last record because
    // logging is still started.
    EXPECT_THAT(capture.Lines(),
                ElementsAre("", HasSubstr("]  I: ***  LOGGING STARTED  *** (UTC"), HasSubstr("]  I: Version 1.2.3"),
                            HasSubstr("] .W: Kivo::SendDeviceData: code 7"), HasSubstr("] *E: ::Probe: narrow text"),
                            HasSubstr("]  I: ***  LOGGING ENDED  ***"), "",
                            HasSubstr("]  I: ***  LOGGING STARTED  ***"), HasSubstr("]  I: Kivo::Again: again")));
}

// A one-off record before logging starts goes to the namespace it names and
// leaves the choice of the process's log to the next initialise call; while
// logging runs it is an ordinary record and logging stays as it was.
TEST(NvZelLogTest, AOneOffRecordChoosesNoNamespaceForGood) {
    testsupport::LogCapture aside;
    testsupport::LogCapture chosen;
    // Logging must not be started here: only then does the call start it in aside's namespace,
    // write the record and end it, which gives the four lines expected of aside.
    NvZelLog_WriteTaggedOneOffW(aside.namespaceName().c_str(), L"Tessaline", L"tessaline_kivo_plugin",
                                NvZelLogging::Info, 0, NvZelLogging::Error, "Host::Call", L"refused %d", 1);
    chosen.Start(NvZelLogging::Info);
    // Logging is started now, so the namespace argument is not used and "refused 2" goes to
    // chosen. The record after it shows that the call did not end logging.
    NvZelLog_WriteTaggedOneOffW(aside.namespaceName().c_str(), L"Tessaline", L"tessaline_kivo_plugin",
                                NvZelLogging::Info, 0, NvZelLogging::Error, "Host::Call", L"refused %d", 2);
    NvZelLog_WriteTaggedW(NvZelLogging::Info, "Plugin::Run", L"still here");

    EXPECT_THAT(aside.Lines(),
                ElementsAre("", HasSubstr("]  I: ***  LOGGING STARTED  ***"), HasSubstr("] *E: Host::Call: refused 1"),
                            HasSubstr("]  I: ***  LOGGING ENDED  ***")));
    EXPECT_THAT(chosen.Lines(),
                ElementsAre("", HasSubstr("]  I: ***  LOGGING STARTED  ***"), HasSubstr("] *E: Host::Call: refused 2"),
                            HasSubstr("]  I: Plugin::Run: still here")));
}

// What the plugin logs of an upload ("Json data:%hs" with the UTF-8 body)
// reaches the real file with the body's own bytes, also for a body of 64 KB.
TEST(NvZelLogTest, NarrowBodyReachesTheFileByteForByte) {
    testsupport::LogCapture capture;
    capture.Start(NvZelLogging::Info);
    // The literal is split after \xbc because a hex escape takes every hex digit that follows, the
    // "f" included. The text has characters of two, three and four UTF-8 bytes.
    const std::string small =
        "{\"manufacturer\":\"Pr\xc3\xbc"
        "f \xe4\xb8\xad \xf0\x9f\x98\x80\"}";
    // small is 33 bytes but 28 UTF-16 units, so 1986 copies make 65538 bytes and 55608 units. The
    // limit of 65535 counts units for a wide format, so the body still fits.
    std::string large;
    while (large.size() < 65536) large += small;
    NvZelLog_WriteTaggedW(NvZelLogging::Info, "Kivo::SendDeviceData", L"Json data:%hs", small.c_str());
    NvZelLog_WriteTaggedW(NvZelLogging::Info, "Kivo::SendDeviceData", L"Json data:%hs", large.c_str());
    std::vector<std::string> records;
    for (const std::string& line : capture.Lines())
        if (line.find("Json data:") != std::string::npos) records.push_back(line.substr(line.find("Json data:") + 10));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], small);
    // Compared as a bool so that a failure does not print both 64 KB texts.
    EXPECT_TRUE(records[1] == large) << "the 64 KB body differs";
}

TEST(NvZelLogTest, UnloadWithoutUninitialiseWritesTheAutoCloseLine) {
    testsupport::LogCapture capture;
    testsupport::ChildProcess child(L"\"" + testsupport::BinPath(L"logging_writer.exe") + L"\" autoclose " +
                                    capture.namespaceName());
    // The auto-close line is written when the child's logger is destroyed, so the file is read
    // only after the child has exited.
    ASSERT_EQ(child.Wait(30000), 0u);
    EXPECT_THAT(capture.Lines(), ElementsAre("", HasSubstr("***  LOGGING STARTED  ***"),
                                             HasSubstr("]  I: Writer::Main: exiting without Uninitialize"),
                                             HasSubstr("]  I: ***  LOG AUTO-CLOSED ***")));
}

}  // namespace
