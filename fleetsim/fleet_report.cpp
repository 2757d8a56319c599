/*
 * Turns simulation results into text for people to read. Counts get thousands separators,
 * durations build on those counts, and the summary uses both for its heading line and for one
 * fixed-width row per run. Nothing is kept between calls, so the output depends on the arguments
 * alone.
 */
#include "fleetsim/fleet_report.h"

#include <cstdio>

namespace fleetsim {

std::string FormatCount(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
        // at i = 1 (6 left) and i = 4 (3 left). The i > 0 test keeps 100000 from starting with a
        // comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string FormatDuration(uint64_t seconds) {
    std::string text = FormatCount(seconds) + " s";
    if (seconds < 60) return text;
    // Each unit is cut down, not rounded: 706591 s gives 8 days and 196 % 24 = 4 hours, and the 16
    // minutes are dropped.
    const uint64_t days = seconds / 86'400, hours = seconds / 3'600 % 24, minutes = seconds / 60 % 60;
    std::string human;
    if (days > 0)
        human = std::to_string(days) + " d " + std::to_string(hours) + " h";
    else if (hours > 0)
        human = std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    else if (seconds % 60 == 0)
        human = std::to_string(minutes) + " min";
    else
        human = std::to_string(minutes) + " min " + std::to_string(seconds % 60) + " s";
    return text + " (" + human + ")";
}

std::string RenderSummary(const FleetScenario& scenario, const std::vector<PolicyRun>& runs) {
    std::string text = "devices " + FormatCount(scenario.devices) + ", capacity " +
                       FormatCount(scenario.capacityPerSecond) + " requests/s, outage " +
                       FormatDuration(scenario.outageSeconds) + ", seed " + std::to_string(scenario.seed) + "\n" +
                       "every device first tries at 0 s, when the outage begins\n\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-32s %11s %11s  %-24s %15s %11s\n", "policy", "peak req/s", "peak after",
                  "all registered after", "requests", "per device");
    text += line;
    for (const PolicyRun& run : runs) {
        const FleetOutcome& o = run.outcome;
        const std::string done = o.allRegistered ? FormatDuration(o.allRegisteredAtSecond)
                                                 : "not all: " + FormatCount(scenario.devices - o.registered) + " left";
        // The widths pad but do not shorten, so a name over 32 characters shifts its row. The cast
        // makes the average a fraction instead of an integer quotient.
        std::snprintf(line, sizeof line, "%-32s %11s %11s  %-24s %15s %11.1f\n", run.name.c_str(),
                      FormatCount(o.peakRequestsPerSecond).c_str(), FormatCount(o.peakAfterOutage).c_str(),
                      done.c_str(), FormatCount(o.totalRequests).c_str(),
                      static_cast<double>(o.totalRequests) / scenario.devices);
        text += line;
    }
    text += "\npeak after = highest requests/s once the service is back (from " + FormatCount(scenario.outageSeconds) +
            " s on)\n";
    return text;
}

}  // namespace fleetsim
