// The program itself: exit codes and the chart file.

#include "testsupport/child_process.h"
#include "testsupport/temp_folder.h"

#include <gtest/gtest.h>

namespace {

// Quotes keep a program path with blanks in one piece. The arguments are appended as given, so a
// caller quotes its own paths.
DWORD RunFleetSim(const std::wstring& arguments) {
    testsupport::ChildProcess child(L"\"" + testsupport::BinPath(L"kivo-fleet-sim.exe") + L"\" " + arguments);
    return child.Wait(60'000);
}

TEST(KivoFleetSim, BadOptionsExitNonZeroAndHelpExitsZero) {
    for (const wchar_t* bad : {L"--devices 0", L"--capacity", L"--outage ten", L"--bogus", L"--seed -1"})
        EXPECT_EQ(RunFleetSim(bad), 2u) << bad;
    EXPECT_EQ(RunFleetSim(L"--help"), 0u);
}

TEST(KivoFleetSim, WritesTheChartOfASmallRun) {
    testsupport::TempFolder folder;
    // The blank in the name checks that a quoted path arrives whole.
    const std::wstring chart = folder.Child(L"fleet chart.svg");
    ASSERT_EQ(RunFleetSim(L"--devices 3000 --capacity 100 --outage 120 --seed 3 --svg \"" + chart + L"\""), 0u);
    const std::string svg = testsupport::ReadFileBytes(chart);
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("3,000 devices"), std::string::npos);

    // The folder "missing" is never created, so the options parse and the run fails at the chart:
    // 1, not 2.
    EXPECT_EQ(RunFleetSim(L"--devices 10 --svg \"" + folder.Child(L"missing\\x.svg") + L"\""), 1u);
}

}  // namespace
