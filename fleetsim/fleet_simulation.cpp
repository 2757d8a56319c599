#include "fleetsim/fleet_simulation.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace fleetsim {
namespace {

// Devices due in the same second with the same failure count behave alike, so
// the wheel stores how many of them there are, not who they are.
struct Cohort {
    uint32_t failures;
    uint32_t devices;
};

// One slot per second, enough to hold the longest retry delay, so a retry
// never lands in a slot the clock has not yet emptied. Like the agent's
// unique task, each device has exactly one attempt queued until it is
// registered.
class TimingWheel {
public:
    static constexpr uint64_t kSlots = 8'192;
    static_assert(kSlots > kMaxRetryDelaySeconds);

    void Add(uint64_t second, uint32_t failures, uint32_t devices) {
        const size_t index = second & (kSlots - 1);
        std::vector<Cohort>& slot = slots_[index];
        sizes_[index] += devices;
        // A slot holds few cohorts: one per failure count present.
        for (Cohort& cohort : slot) {
            if (cohort.failures == failures) {
                cohort.devices += devices;
                return;
            }
        }
        slot.push_back({failures, devices});
    }

    uint32_t SizeAt(uint64_t second) const { return sizes_[second & (kSlots - 1)]; }

    // Empties the slot into `cohorts` (whose old content is dropped).
    void Take(uint64_t second, std::vector<Cohort>& cohorts) {
        const size_t index = second & (kSlots - 1);
        cohorts.clear();
        std::swap(cohorts, slots_[index]);  // capacities circulate instead of piling up per slot
        sizes_[index] = 0;
    }

private:
    std::vector<Cohort> slots_[kSlots];
    uint32_t sizes_[kSlots] = {};
};

// Draws `count` of the `total` devices in `cohorts` uniformly without
// replacement; picked[i] says how many came from cohorts[i].
void DrawDevices(const std::vector<Cohort>& cohorts, uint32_t total, uint32_t count, std::mt19937& generator,
                 std::vector<uint32_t>& picked) {
    picked.assign(cohorts.size(), 0);
    if (cohorts.size() == 1) {  // nothing tells the devices apart
        picked[0] = count;
        return;
    }
    for (uint32_t draw = 0; draw < count; ++draw, --total) {
        uint32_t index = std::uniform_int_distribution<uint32_t>(0, total - 1)(generator);
        for (size_t i = 0;; ++i) {
            const uint32_t left = cohorts[i].devices - picked[i];
            if (index < left) {
                ++picked[i];
                break;
            }
            index -= left;
        }
    }
}

}  // namespace

FleetOutcome SimulateFleet(const FleetScenario& scenario, const RetryPolicy& policy) {
    if (scenario.devices == 0) throw std::invalid_argument("the fleet needs at least one device");
    if (scenario.capacityPerSecond == 0)
        throw std::invalid_argument("the service needs a capacity of at least 1 request/s");

    std::mt19937 generator(scenario.seed);
    const RandomSource random = [&generator](uint32_t& value) {
        value = static_cast<uint32_t>(generator());
        return true;
    };

    auto wheel = std::make_unique<TimingWheel>();
    std::vector<Cohort> due;
    std::vector<uint32_t> picked;
    FleetOutcome outcome;

    wheel->Add(0, 0, scenario.devices);
    uint32_t pending = scenario.devices;
    uint64_t second = 0;

    auto delayAfter = [&](uint32_t failures) {
        const uint64_t delay = policy.retryDelaySeconds(failures, random);
        if (delay < 1 || delay > kMaxRetryDelaySeconds)
            throw std::out_of_range(std::string("policy '") + policy.name + "' asked for a delay of " +
                                    std::to_string(delay) + " s, outside 1..7200 s");
        return delay;
    };
    auto fail = [&](uint32_t previousFailures, uint32_t devices) {
        const uint32_t failures = previousFailures + 1;
        if (policy.countDecidesDelay) {
            wheel->Add(second + delayAfter(failures), failures, devices);
            return;
        }
        for (uint32_t i = 0; i < devices; ++i) wheel->Add(second + delayAfter(failures), failures, 1);
    };

    for (; pending > 0 && second <= scenario.horizonSeconds; ++second) {
        const uint32_t requests = wheel->SizeAt(second);
        if (requests == 0) continue;
        if (outcome.totalRequests + requests > scenario.maxRequests) break;

        outcome.rate.push_back({second, requests});
        outcome.totalRequests += requests;
        outcome.peakRequestsPerSecond = std::max(outcome.peakRequestsPerSecond, requests);
        const bool serviceUp = second >= scenario.outageSeconds;
        if (serviceUp)
            outcome.peakAfterOutage = std::max(outcome.peakAfterOutage, requests);
        else
            outcome.requestsDuringOutage += requests;

        const uint32_t accepted = serviceUp ? std::min(requests, scenario.capacityPerSecond) : 0;
        wheel->Take(second, due);
        if (accepted == 0) {
            for (const Cohort& cohort : due) fail(cohort.failures, cohort.devices);
        } else if (accepted < requests) {
            // Which requests get in is a uniform draw; draw the smaller side.
            const bool drawAccepted = accepted <= requests - accepted;
            DrawDevices(due, requests, drawAccepted ? accepted : requests - accepted, generator, picked);
            for (size_t i = 0; i < due.size(); ++i) {
                const uint32_t failed = drawAccepted ? due[i].devices - picked[i] : picked[i];
                if (failed > 0) fail(due[i].failures, failed);
            }
        }
        outcome.registered += accepted;
        pending -= accepted;
        outcome.lastRequestSecond = second;
        if (pending == 0) {
            outcome.allRegistered = true;
            outcome.allRegisteredAtSecond = second;
        }
    }
    return outcome;
}

}  // namespace fleetsim
