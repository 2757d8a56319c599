// kivo-fleet-sim: how a fleet of Kivo agents comes back after a service
// outage under the plugin's retry policy and two others. See --help.

#include "fleetsim/fleet_options.h"
#include "fleetsim/fleet_report.h"
#include "registry/text_conversion.h"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace {

// Main takes no argv because the arguments are split here from the UTF-16 command line, which
// keeps non-ASCII paths intact. Index 0, the program's name, is skipped. If the split fails the
// pointer is null and the list comes back empty, just as if no options were given.
std::vector<std::string> CommandLineArguments() {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) args.push_back(WideToUtf8(wide[i]));
    // The pointer array and its strings are one block, so one free releases both, and only after
    // each string has been converted.
    if (wide) ::LocalFree(wide);
    return args;
}

// Binary mode writes the bytes as they are; text mode would turn each \n into \r\n.
bool WriteFile(const std::string& utf8Path, const std::string& content) {
    FILE* file = _wfopen(Utf8ToWide(utf8Path).c_str(), L"wb");
    if (!file) return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose stands first so that a short write still closes the file. Buffered bytes may reach
    // the disk only here, so its result counts as well.
    return std::fclose(file) == 0 && written;
}

// The peak belongs to the whole process, so it covers all the policies run so far, not one of
// them. A failed query reads as 0.
double PeakMemoryMiB() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

}  // namespace

int main() {
    const fleetsim::ParsedFleetOptions parsed = fleetsim::ParseFleetOptions(CommandLineArguments());
    // Exit code 2 is kept for bad options; failures after parsing give 1.
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "kivo-fleet-sim: %s\n", parsed.error.c_str());
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(fleetsim::FleetUsage().c_str(), stdout);
        return 0;
    }
    const fleetsim::FleetScenario& scenario = parsed.options.scenario;

    try {
        std::vector<fleetsim::PolicyRun> runs;
        std::string costs;
        for (const fleetsim::RetryPolicy& policy : fleetsim::ComparedPolicies()) {
            const auto started = std::chrono::steady_clock::now();
            runs.push_back({policy.name, fleetsim::SimulateFleet(scenario, policy)});
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            char line[128];
            // Only the first entry goes without a comma, so two runs might read " 0.52 s, 1.10 s"
            // and follow "simulated in" directly.
            std::snprintf(line, sizeof line, "%s %.2f s", costs.empty() ? "" : ",", elapsed.count());
            costs += line;
        }

        std::fputs(fleetsim::RenderSummary(scenario, runs).c_str(), stdout);
        for (const fleetsim::PolicyRun& run : runs) {
            if (!run.outcome.allRegistered)
                std::printf("%s stopped at %s (horizon or request limit) with devices unregistered\n", run.name.c_str(),
                            fleetsim::FormatDuration(run.outcome.lastRequestSecond).c_str());
        }
        std::printf("simulated in%s (policies in the order above), peak memory %.1f MiB\n", costs.c_str(),
                    PeakMemoryMiB());

        // The chart comes last, so an unwritable path costs only the chart: the summary has
        // already been printed.
        if (!parsed.options.svgPath.empty()) {
            if (!WriteFile(parsed.options.svgPath, fleetsim::RenderRequestRateSvg(scenario, runs))) {
                std::fprintf(stderr, "kivo-fleet-sim: cannot write '%s'\n", parsed.options.svgPath.c_str());
                return 1;
            }
            std::printf("chart written to %s\n", parsed.options.svgPath.c_str());
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo-fleet-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
