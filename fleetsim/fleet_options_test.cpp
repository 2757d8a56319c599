/*
 * Pins down how ParseFleetOptions treats good and bad command lines. Each test hands it a plain
 * vector of arguments, without the program name, and inspects the returned struct. The first two
 * tests assert an empty error before they read the options, while the table of bad command lines
 * looks only at the error text. Changing a default, a range or a message therefore means changing
 * the expectations here.
 */
#include "fleetsim/fleet_options.h"

#include <gtest/gtest.h>

namespace fleetsim {
namespace {

TEST(FleetOptions, DefaultsDescribeAThirtyMinuteOutageOfAHundredThousandDevices) {
    const ParsedFleetOptions parsed = ParseFleetOptions({});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.scenario.devices, 100'000u);
    EXPECT_EQ(parsed.options.scenario.capacityPerSecond, 1'000u);
    EXPECT_EQ(parsed.options.scenario.outageSeconds, 1'800u);
    EXPECT_FALSE(parsed.options.help);
    EXPECT_EQ(parsed.options.svgPath, "");
}

TEST(FleetOptions, ReadsEveryOptionInBothSpellings) {
    // Several values sit on the edge of their range: 1000000 is the most devices allowed,
    // 4294967295 is the largest 32-bit seed, and an outage of 0 is valid.
    const ParsedFleetOptions parsed =
        ParseFleetOptions({"--devices", "1000000", "--capacity=250", "--outage", "0", "--seed=4294967295", "--horizon",
                           "86400", "--max-requests=12345", "--svg", "C:\\out\\chart.svg"});
    ASSERT_EQ(parsed.error, "");
    const FleetScenario& s = parsed.options.scenario;
    EXPECT_EQ(s.devices, 1'000'000u);
    EXPECT_EQ(s.capacityPerSecond, 250u);
    EXPECT_EQ(s.outageSeconds, 0u);
    EXPECT_EQ(s.seed, 4'294'967'295u);
    EXPECT_EQ(s.horizonSeconds, 86'400u);
    EXPECT_EQ(s.maxRequests, 12'345u);
    EXPECT_EQ(parsed.options.svgPath, "C:\\out\\chart.svg");
    EXPECT_TRUE(ParseFleetOptions({"--help"}).options.help);
}

TEST(FleetOptions, RejectsBadCommandLinesWithAClearReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // The number cases cover input a lenient conversion would let through: a sign, a leading
    // blank, trailing letters, an exponent and a value too big for 64 bits. The last case shows
    // that an outage equal to the horizon is already refused.
    const Case cases[] = {
        {{"--devices", "0"}, "--devices takes a whole number from 1 to 1000000, not '0'"},
        {{"--devices", "1000001"}, "--devices takes a whole number from 1 to 1000000"},
        {{"--devices", "-5"}, "not '-5'"},
        {{"--devices", "12abc"}, "not '12abc'"},
        {{"--devices", "1e5"}, "not '1e5'"},
        {{"--devices", " 5"}, "not ' 5'"},
        {{"--devices="}, "not ''"},
        {{"--capacity", "0"}, "--capacity takes a whole number from 1"},
        {{"--seed", "4294967296"}, "--seed takes a whole number from 0 to 4294967295"},
        {{"--outage", "99999999999999999999999"}, "--outage takes a whole number"},
        {{"--devices"}, "--devices needs a value"},
        {{"--svg"}, "--svg needs a value"},
        {{"--svg="}, "--svg needs a file name"},
        {{"--devices", "5", "--devices", "6"}, "--devices is given more than once"},
        {{"--fleet", "5"}, "unknown option '--fleet'"},
        {{"devices"}, "unknown option 'devices'"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--outage", "100", "--horizon", "100"}, "--outage must be shorter than --horizon"},
    };
    for (const Case& c : cases) {
        const ParsedFleetOptions parsed = ParseFleetOptions(c.args);
        // Searching for a fragment lets a case quote just the part it is about. Printing args[0]
        // relies on no case having an empty argument list.
        EXPECT_NE(parsed.error.find(c.reason), std::string::npos)
            << "args starting " << c.args[0] << ": got '" << parsed.error << "'";
    }
}

}  // namespace
}  // namespace fleetsim
