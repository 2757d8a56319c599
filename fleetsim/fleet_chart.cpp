/*
 * Draws the request rates of several policy runs as one SVG document, returned as a string. The
 * time window and the log scale are settled first, because bars, grid, curves and labels are all
 * placed through them. SVG paints in document order, so the order of the appends decides what lies
 * on top: background, outage and capacity, axes, curves, legend. Small helpers build the elements
 * and escape text content, while attribute strings go in as given.
 */
#include "fleetsim/fleet_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fleetsim {
namespace {

constexpr double kWidth = 960;
// The plot area, 850 by 380 units. SVG's y grows downwards, so larger rates get smaller y values.
constexpr double kLeft = 80, kRight = 930, kTop = 70, kBottom = 450;
// Indexed modulo 5 for both curve and legend: a sixth run would share the first one's colour.
constexpr const char* kColours[] = {"#1f6fb4", "#d62728", "#2a9d3a", "#9467bd", "#8c564b"};

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// content is escaped here, extra is not: it must be ready-made attributes with a leading space.
std::string Text(double x, double y, const std::string& content, const char* extra = "") {
    return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\"" + extra + ">" + Escape(content) + "</text>\n";
}

std::string Line(double x1, double y1, double x2, double y2, const char* style) {
    return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\" " +
           style + "/>\n";
}

// A run that never got every device registered ends at its last request instead.
uint64_t EndOf(const FleetOutcome& outcome) {
    return outcome.allRegistered ? outcome.allRegisteredAtSecond : outcome.lastRequestSecond;
}

// Shows the outage and every run but the slowest, which would squash the rest.
uint64_t TimeWindow(const FleetScenario& scenario, const std::vector<PolicyRun>& runs) {
    std::vector<uint64_t> ends;
    for (const PolicyRun& run : runs) ends.push_back(EndOf(run.outcome));
    std::sort(ends.begin(), ends.end());
    // The second largest end, or the only one. Ends of 100, 2000 and 90000 give 2000; with an
    // outage of 1800 that stays, and the tenth added below makes the window 2200 seconds. The
    // minimum of 10 keeps later divisions by the window away from 0.
    uint64_t end = ends.empty() ? 0 : ends.size() == 1 ? ends[0] : ends[ends.size() - 2];
    end = std::max(end, scenario.outageSeconds);
    return std::max<uint64_t>(10, end + end / 10);
}

// Log scale with a band for 0 below the decade of 1.
struct RateScale {
    int decades;
    double Y(uint64_t requests) const {
        // log10(0) has no finite value, so 0 gets the bottom line and 1 sits one band above it.
        // With 3 decades a band is 380 / 4 = 95 units: 0 is at y 450, 1 at 355, 10 at 260 and 1000
        // at 70.
        const double position = requests == 0 ? 0 : (1 + std::log10(static_cast<double>(requests))) / (1 + decades);
        return kBottom - position * (kBottom - kTop);
    }
};

std::string DecadeLabel(int decade) {
    static const char* labels[] = {"1", "10", "100", "1k", "10k", "100k", "1M", "10M", "100M", "1G", "10G"};
    // The table ends at index 10; decade 11 becomes "1e11".
    return decade < 11 ? labels[decade] : "1e" + std::to_string(decade);
}

struct TimeUnit {
    double seconds;
    const char* name;
};

// Rounds the raw step up to 1, 2 or 5 times a power of ten, so there are about targetTicks ticks
// or fewer. A range of 36 with 10 ticks gives 3.6, which becomes 5; a raw 7 falls through to 10.
// range must be above 0 for the logarithm.
double NiceStep(double range, int targetTicks) {
    const double raw = range / targetTicks;
    const double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (raw <= m * power) return m * power;
    return 10 * power;
}

}  // namespace

std::string RenderRequestRateSvg(const FleetScenario& scenario, const std::vector<PolicyRun>& runs) {
    const uint64_t window = TimeWindow(scenario, runs);
    auto x = [&](double second) { return kLeft + second / static_cast<double>(window) * (kRight - kLeft); };

    // Starts at 1 so that the logarithm below is defined even when no run sent a request.
    uint32_t highest = 1;
    for (const PolicyRun& run : runs) highest = std::max(highest, run.outcome.peakRequestsPerSecond);
    const double height = kBottom + 70 + 16 * static_cast<double>(runs.size());  // room for the legend
    // Whole decades up to the peak: 1500 needs 4, 1000 needs 3. The small subtraction keeps a
    // logarithm that comes out a hair above 3 from adding an empty decade.
    const RateScale scale{std::max(1, static_cast<int>(std::ceil(std::log10(static_cast<double>(highest)) - 1e-9)))};

    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" +
                      Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
                      "\" font-family=\"Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += Text(kLeft, 26, "Kivo fleet after an outage: requests per second by retry policy",
                " font-size=\"16\" font-weight=\"bold\"");
    svg += Text(kLeft, 46,
                FormatCount(scenario.devices) + " devices, capacity " + FormatCount(scenario.capacityPerSecond) +
                    " requests/s, outage " + FormatDuration(scenario.outageSeconds) + ", seed " +
                    std::to_string(scenario.seed) + "; every device first tries when the outage begins");

    // Outage and capacity first, so the data draws over them.
    if (scenario.outageSeconds > 0) {
        const double end = x(static_cast<double>(std::min(scenario.outageSeconds, window)));
        svg += "<rect x=\"" + Num(kLeft) + "\" y=\"" + Num(kTop) + "\" width=\"" + Num(end - kLeft) + "\" height=\"" +
               Num(kBottom - kTop) + "\" fill=\"#f4b6b6\" fill-opacity=\"0.35\"/>\n";
        svg += Text(kLeft + 6, kTop + 16, "service down", " fill=\"#a33\"");
    }
    // A capacity above the top decade would be drawn outside the plot, so it is left out: 5000
    // with a scale that ends at 1000, for instance.
    if (scenario.capacityPerSecond <= std::pow(10.0, scale.decades)) {
        const double y = scale.Y(scenario.capacityPerSecond);
        svg += Line(kLeft, y, kRight, y, "stroke=\"#555\" stroke-dasharray=\"6 4\"");
        svg += Text(kRight - 4, y - 4, "capacity " + FormatCount(scenario.capacityPerSecond) + "/s",
                    " text-anchor=\"end\" fill=\"#555\"");
    }

    // Axes, grid and tick labels.
    for (int decade = 0; decade <= scale.decades; ++decade) {
        // The added 0.5 rounds, since a power that comes out just under 1000 would otherwise be
        // cut to 999.
        const double y = scale.Y(static_cast<uint64_t>(std::pow(10.0, decade) + 0.5));
        svg += Line(kLeft, y, kRight, y, "stroke=\"#ddd\"");
        svg += Text(kLeft - 8, y + 4, DecadeLabel(decade), " text-anchor=\"end\"");
    }
    svg += Text(kLeft - 8, kBottom + 4, "0", " text-anchor=\"end\"");
    // The thresholds leave at least three units on the axis. A window of 2200 seconds is shown in
    // minutes: 36.7 of them, a step of 5 and ticks from 0 to 35.
    const TimeUnit unit = window >= 3 * 3600 ? TimeUnit{3600, "h"}
                          : window >= 180    ? TimeUnit{60, "min"}
                                             : TimeUnit{1, "s"};
    const double step = NiceStep(window / unit.seconds, 10);
    // The small tolerance keeps a tick that falls exactly on the window's end.
    for (double tick = 0; tick * unit.seconds <= window + 1e-9; tick += step) {
        const double tx = x(tick * unit.seconds);
        svg += Line(tx, kBottom, tx, kBottom + 5, "stroke=\"#333\"");
        char label[32];
        std::snprintf(label, sizeof label, "%g", tick);
        svg += Text(tx, kBottom + 19, label, " text-anchor=\"middle\"");
    }
    svg += Line(kLeft, kBottom, kRight, kBottom, "stroke=\"#333\"");
    svg += Line(kLeft, kTop, kLeft, kBottom, "stroke=\"#333\"");
    svg += Text((kLeft + kRight) / 2, kBottom + 40, std::string("time since the outage began (") + unit.name + ")",
                " text-anchor=\"middle\"");
    // The rotation centre repeats the text's own x and y, so the label turns in place; change them
    // together.
    svg += Text(22, (kTop + kBottom) / 2, "requests per second (log scale)",
                (" text-anchor=\"middle\" transform=\"rotate(-90 22 " + Num((kTop + kBottom) / 2) + ")\"").c_str());

    // One point per pixel column (or per second, when seconds are wider).
    const uint64_t secondsPerColumn = std::max<uint64_t>(1,
                                                         static_cast<uint64_t>(std::ceil(window / (kRight - kLeft))));
    // The extra column is for a sample at the window's last second. A window of 2200 has 3 seconds
    // per column and 734 columns, and second 2200 lands in the last, index 733.
    const size_t columns = static_cast<size_t>(window / secondsPerColumn + 1);
    // The first run is drawn last, on top.
    for (size_t r = runs.size(); r-- > 0;) {
        std::vector<uint32_t> busiest(columns, 0);
        for (const RequestRateSample& sample : runs[r].outcome.rate) {
            // Relies on samples in ascending order of time: the first one past the window ends the
            // loop, and it also keeps the index below within busiest.
            if (sample.second > window) break;
            uint32_t& cell = busiest[sample.second / secondsPerColumn];
            // Keeps the highest rate of the column, not a sum or average, so a burst of one second
            // stays visible at its true height.
            cell = std::max(cell, sample.requests);
        }
        std::string points;
        // Columns without a sample are plotted as 0, so the curve drops to the bottom line in
        // quiet times instead of bridging them.
        for (size_t c = 0; c < columns; ++c)
            points += Num(x(static_cast<double>(c * secondsPerColumn))) + "," + Num(scale.Y(busiest[c])) + " ";
        svg += "<polyline fill=\"none\" stroke=\"" + std::string(kColours[r % 5]) +
               "\" stroke-width=\"1.3\" stroke-linejoin=\"round\" points=\"" + points + "\"/>\n";
    }

    // Legend below the axis title: name and the run's figures.
    for (size_t r = 0; r < runs.size(); ++r) {
        const FleetOutcome& o = runs[r].outcome;
        // 16 units per row, the same figure as in the height above; a new row height has to change
        // in both.
        const double y = kBottom + 62 + 16 * static_cast<double>(r);
        svg += Line(kLeft, y - 4, kLeft + 24, y - 4,
                    ("stroke=\"" + std::string(kColours[r % 5]) + "\" stroke-width=\"3\"").c_str());
        std::string figures = runs[r].name + ": peak after outage " + FormatCount(o.peakAfterOutage) + "/s, " +
                              (o.allRegistered ? "all registered after " + FormatDuration(o.allRegisteredAtSecond)
                                               : FormatCount(scenario.devices - o.registered) + " never registered") +
                              ", " + FormatCount(o.totalRequests) + " requests";
        // Marks a run whose curve is cut off at the right edge, as with the run ending at 90000 in
        // a window of 2200.
        if (EndOf(o) > window) figures += " (beyond the chart)";
        svg += Text(kLeft + 32, y, figures);
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace fleetsim
