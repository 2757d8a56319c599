#pragma once
// What kivo-fleet-sim prints and draws from the runs of one scenario.

#include "fleetsim/fleet_simulation.h"

#include <string>
#include <vector>

namespace fleetsim {

struct PolicyRun {
    std::string name;
    FleetOutcome outcome;
};

// 1234567 -> "1,234,567".
std::string FormatCount(uint64_t value);
// Seconds as "42 s", "5,873 s (1 h 37 min)", "700,000 s (8 d 2 h)".
std::string FormatDuration(uint64_t seconds);

// The scenario line and one table row per run: peak rate, peak rate once the
// service is back, time until every device is registered, requests in total
// and per device.
std::string RenderSummary(const FleetScenario& scenario, const std::vector<PolicyRun>& runs);

// A self-contained SVG chart of requests per second over time, one polyline
// per run (log-scale y with a band for 0), the outage shaded, the capacity as
// a dashed line and a legend. The time axis spans the outage and every run
// but the slowest; where a run goes on beyond it, its legend entry says so.
// Where one pixel spans several seconds it shows the busiest of them.
std::string RenderRequestRateSvg(const FleetScenario& scenario, const std::vector<PolicyRun>& runs);

}  // namespace fleetsim
