#pragma once
// Command line of kivo-fleet-sim.

#include "fleetsim/fleet_simulation.h"

#include <string>
#include <vector>

namespace fleetsim {

struct FleetOptions {
    FleetScenario scenario;
    std::string svgPath;  // UTF-8; empty: no chart
    bool help = false;
};

struct ParsedFleetOptions {
    FleetOptions options;
    std::string error;  // empty when the command line was good
};

// args without the program name, UTF-8. Options: --devices N, --capacity R,
// --outage S, --seed N, --horizon S, --max-requests N, --svg FILE, --help;
// each as "--name value" or "--name=value", each at most once. Numbers are
// plain decimal digits within the option's range.
ParsedFleetOptions ParseFleetOptions(const std::vector<std::string>& args);

// The --help text.
std::string FleetUsage();

}  // namespace fleetsim
