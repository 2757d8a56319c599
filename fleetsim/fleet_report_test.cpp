/*
 * Tests the text and chart output of the fleet report. The formatters are checked against fixed
 * strings, while the summary and the SVG are rendered from real simulation runs of a small fleet
 * and searched for the parts that must appear. Exact layout is left open, so columns or
 * coordinates can move without breaking these tests.
 */
#include "fleetsim/fleet_report.h"

#include <gtest/gtest.h>

namespace fleetsim {
namespace {

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after the last hit, so overlapping matches count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(FleetReport, FormatsCountsAndDurations) {
    const std::pair<uint64_t, const char*> counts[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {1234567, "1,234,567"}};
    for (const auto& [value, text] : counts) EXPECT_EQ(FormatCount(value), text);
    // 59 and 60 lie on either side of the point where the reading in brackets starts. 8966 s is 2
    // h 29 min 26 s, which shows that seconds are dropped once there are hours.
    const std::pair<uint64_t, const char*> durations[] = {{0, "0 s"},
                                                          {59, "59 s"},
                                                          {60, "60 s (1 min)"},
                                                          {1899, "1,899 s (31 min 39 s)"},
                                                          {8966, "8,966 s (2 h 29 min)"},
                                                          {706591, "706,591 s (8 d 4 h)"}};
    for (const auto& [seconds, text] : durations) EXPECT_EQ(FormatDuration(seconds), text);
}

TEST(FleetReport, SummaryAndChartShowEveryRun) {
    FleetScenario scenario;
    scenario.devices = 2000;
    scenario.capacityPerSecond = 100;
    scenario.outageSeconds = 300;
    std::vector<PolicyRun> runs;
    for (const RetryPolicy& policy : ComparedPolicies()) runs.push_back({policy.name, SimulateFleet(scenario, policy)});
    // This name holds characters with a meaning in XML, to test escaping in the chart. The outcome
    // is copied into the new PolicyRun before push_back can move the vector's elements.
    runs.push_back({"<odd & \"named\">", runs[0].outcome});

    const std::string summary = RenderSummary(scenario, runs);
    for (const PolicyRun& run : runs) {
        EXPECT_NE(summary.find(run.name), std::string::npos);
        EXPECT_NE(summary.find(FormatCount(run.outcome.totalRequests)), std::string::npos);
    }

    const std::string svg = RenderRequestRateSvg(scenario, runs);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(Occurrences(svg, "<polyline"), runs.size());
    EXPECT_NE(svg.find("&lt;odd &amp; &quot;named&quot;&gt;"), std::string::npos);
    EXPECT_EQ(svg.find("<odd"), std::string::npos);
    EXPECT_NE(svg.find("service down"), std::string::npos);
    EXPECT_NE(svg.find("capacity 100/s"), std::string::npos);
    // The no-jitter run goes on long after the others, so the chart says so.
    EXPECT_EQ(Occurrences(svg, "(beyond the chart)"), 1u);
}

}  // namespace
}  // namespace fleetsim
