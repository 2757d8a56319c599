/*
 * Turns command-line arguments into a fleet scenario, or into one error message at the first
 * problem. Each argument is split into name and value, matched against a small table of numeric
 * options, checked for range and stored; help and the SVG path are handled apart. Options not
 * given keep the values the scenario was constructed with. The check of outage against horizon
 * needs both final values, so it comes after the loop.
 */
#include "fleetsim/fleet_options.h"

#include <cstdint>
#include <set>

namespace fleetsim {
namespace {

constexpr uint64_t kMaxDevices = 1'000'000;
// This limit and the one for devices must stay within 32 bits, because ParseFleetOptions narrows
// both values to uint32_t.
constexpr uint64_t kMaxCapacity = 1'000'000'000;
constexpr uint64_t kMaxHorizonSeconds = 10ull * 365 * 24 * 3600;
constexpr uint64_t kMaxRequestLimit = 1'000'000'000'000ull;

// Plain decimal digits only: no sign, no blanks, no exponent, no overflow.
bool ParseNumber(const std::string& text, uint64_t& value) {
    // Nineteen nines are below 2^64, so the sum cannot overflow. Leading zeros count towards the
    // 19 as well.
    if (text.empty() || text.size() > 19) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    value = result;
    return true;
}

// Both bounds are inclusive, and the error message prints them.
struct NumberOption {
    const char* name;
    uint64_t min;
    uint64_t max;
};

// ParseFleetOptions tells these constants apart by address, so each option needs its own object
// and a place in the candidate list there.
constexpr NumberOption kDevices{"--devices", 1, kMaxDevices};
constexpr NumberOption kCapacity{"--capacity", 1, kMaxCapacity};
constexpr NumberOption kOutage{"--outage", 0, kMaxHorizonSeconds};
constexpr NumberOption kSeed{"--seed", 0, UINT32_MAX};
constexpr NumberOption kHorizon{"--horizon", 1, kMaxHorizonSeconds};
constexpr NumberOption kMaxRequests{"--max-requests", 1, kMaxRequestLimit};

}  // namespace

// Ranges and defaults are written out by hand here; a changed limit or default has to be changed
// in this text too.
std::string FleetUsage() {
    return "Usage: kivo-fleet-sim [options]\n"
           "Simulates a fleet of Kivo agents retrying their upload after a service outage,\n"
           "for three retry policies: the plugin's randomised backoff, a fixed 1 s retry and\n"
           "backoff without jitter. Every device first tries when the outage begins.\n"
           "\n"
           "  --devices N        devices in the fleet, 1..1000000 (default 100000)\n"
           "  --capacity R       requests the service accepts per second, at least 1 (default 1000)\n"
           "  --outage S         seconds the service is down, from the first attempt (default 1800)\n"
           "  --seed N           seed of the simulation's random source, 0..4294967295 (default 1)\n"
           "  --horizon S        stop a policy's run after S simulated seconds (default 31536000)\n"
           "  --max-requests N   stop a policy's run before it sends more than N requests\n"
           "                     (default 10000000000)\n"
           "  --svg FILE         write the request rate over time of the three policies as SVG\n"
           "  --help             show this text\n";
}

ParsedFleetOptions ParseFleetOptions(const std::vector<std::string>& args) {
    ParsedFleetOptions parsed;
    FleetScenario& scenario = parsed.options.scenario;
    std::set<std::string> seen;

    // Returns a copy of parsed, which still holds the options read before the error, so callers
    // have to look at error first.
    auto fail = [&](std::string message) {
        parsed.error = std::move(message);
        return parsed;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first equals sign, so --svg=a=b.svg names the file a=b.svg. With
        // --devices= the value counts as given but empty: the next argument is not taken, and the
        // number check refuses it.
        if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        // Parsing goes on after --help, so a later bad option is still an error. Repeating --help
        // is accepted, as it never reaches the check for duplicates.
        if (name == "--help") {
            if (hasValue) return fail("--help takes no value");
            parsed.options.help = true;
            continue;
        }

        // Stays null for --svg, the one valid option from here on that takes no number.
        const NumberOption* number = nullptr;
        for (const NumberOption* candidate : {&kDevices, &kCapacity, &kOutage, &kSeed, &kHorizon, &kMaxRequests})
            if (name == candidate->name) number = candidate;
        if (!number && name != "--svg") return fail("unknown option '" + name + "' (see --help)");
        // Both spellings share one name by now, so --seed 1 --seed=2 is refused.
        if (!seen.insert(name).second) return fail(name + " is given more than once");
        if (!hasValue) {
            if (i + 1 == args.size()) return fail(name + " needs a value");
            // Takes the next argument as it is, even one that starts with two dashes, and moves i
            // past it.
            value = args[++i];
        }

        if (!number) {
            if (value.empty()) return fail("--svg needs a file name");
            parsed.options.svgPath = value;
            continue;
        }
        uint64_t n = 0;
        // n is compared only after a successful parse; bad digits and a value out of range get the
        // same message.
        if (!ParseNumber(value, n) || n < number->min || n > number->max)
            return fail(std::string(number->name) + " takes a whole number from " + std::to_string(number->min) +
                        " to " + std::to_string(number->max) + ", not '" + value + "'");
        // The last branch takes whatever is left, now --max-requests; a new numeric option without
        // its own branch would end up there.
        if (number == &kDevices)
            scenario.devices = static_cast<uint32_t>(n);
        else if (number == &kCapacity)
            scenario.capacityPerSecond = static_cast<uint32_t>(n);
        else if (number == &kOutage)
            scenario.outageSeconds = n;
        else if (number == &kSeed)
            scenario.seed = static_cast<uint32_t>(n);
        else if (number == &kHorizon)
            scenario.horizonSeconds = n;
        else
            scenario.maxRequests = n;
    }
    // Equal values are refused too. It also applies when one side is a default: --outage 40000000
    // alone exceeds the default horizon of 31536000.
    if (scenario.outageSeconds >= scenario.horizonSeconds)
        return fail("--outage must be shorter than --horizon, or no device could ever register");
    return parsed;
}

}  // namespace fleetsim
