/*
 * Tests the fleet simulation and the retry policies it compares. Some tests check rules that hold
 * for every compared policy, some compare a run with figures worked out by hand, and one replays
 * the count-driven policies with a slow model that tracks each device by itself. The remaining
 * ones cover repeatability, early stops, rejected input and the delays themselves. Scenarios are
 * kept small or short, and seeds are fixed, so a failure can be repeated.
 */
#include "fleetsim/fleet_simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>

namespace fleetsim {
namespace {

// Leaves the horizon and the request limit at their large defaults, so a run built from this ends
// by registering the whole fleet unless a test lowers them.
FleetScenario Scenario(uint32_t devices, uint32_t capacity, uint64_t outage, uint32_t seed = 7) {
    FleetScenario scenario;
    scenario.devices = devices;
    scenario.capacityPerSecond = capacity;
    scenario.outageSeconds = outage;
    scenario.seed = seed;
    return scenario;
}

uint64_t SumOfRate(const FleetOutcome& outcome) {
    uint64_t sum = 0;
    for (const RequestRateSample& sample : outcome.rate) sum += sample.requests;
    return sum;
}

// One device at a time, as the agent itself would go: its own due second and
// failure count. Who gets in when a second is over-full does not matter for
// policies whose delay the count alone decides, because devices due together
// then share their count as well.
std::map<uint64_t, uint32_t> ReferenceRate(const FleetScenario& scenario, const RetryPolicy& policy) {
    // The initial due second of 0 gives each device its first attempt when the outage begins, as
    // in the simulation.
    struct Device {
        uint64_t due = 0;
        uint32_t failures = 0;
        bool registered = false;
    };
    std::vector<Device> devices(scenario.devices);
    std::map<uint64_t, uint32_t> rate;
    // Throws when called, so a policy that draws although its count should decide the delay fails
    // the test instead of going unnoticed.
    const RandomSource never = [](uint32_t&) -> bool { throw std::logic_error("drawn"); };
    // There is no horizon here: the loop ends only when all devices are registered. That needs a
    // capacity of at least 1 and delays of at least 1 s, since a device due in the current second
    // again would already have been passed over and never be retried.
    for (uint64_t second = 0;; ++second) {
        uint32_t accepted = 0;
        bool anyLeft = false;
        for (Device& device : devices) {
            if (device.registered) continue;
            anyLeft = true;
            if (device.due != second) continue;
            ++rate[second];
            if (second >= scenario.outageSeconds && accepted < scenario.capacityPerSecond) {
                ++accepted;
                device.registered = true;
            } else {
                // The count goes up before the policy is asked, so the first failure asks for the
                // delay after 1 failure, not 0.
                device.due = second + policy.retryDelaySeconds(++device.failures, never);
            }
        }
        // anyLeft is set before a device can register, so the return comes one second after the
        // last registration. That extra second adds no entry to the map.
        if (!anyLeft) return rate;
    }
}

TEST(FleetSimulation, EveryDeviceEndsRegisteredAndEveryRequestIsCounted) {
    // The mix covers a single device, no outage, room for the whole fleet in one second and a
    // service that takes one request per second.
    const FleetScenario scenarios[] = {Scenario(1, 1, 0),     Scenario(1, 1, 600),      Scenario(500, 7, 120),
                                       Scenario(2000, 50, 0), Scenario(3000, 3000, 45), Scenario(777, 1, 30)};
    for (const FleetScenario& scenario : scenarios) {
        for (const RetryPolicy& policy : ComparedPolicies()) {
            SCOPED_TRACE(std::string(policy.name) + ", devices " + std::to_string(scenario.devices) + ", capacity " +
                         std::to_string(scenario.capacityPerSecond) + ", outage " +
                         std::to_string(scenario.outageSeconds));
            const FleetOutcome outcome = SimulateFleet(scenario, policy);
            EXPECT_TRUE(outcome.allRegistered);
            EXPECT_EQ(outcome.registered, scenario.devices);
            EXPECT_EQ(SumOfRate(outcome), outcome.totalRequests);
            // Nobody gets in while the service is down, and at most `capacity` per second after.
            const uint64_t fullSeconds = (scenario.devices + scenario.capacityPerSecond - 1) /
                                         scenario.capacityPerSecond;
            // fullSeconds is rounded up: 500 devices at 7 per second need 72 seconds, so after a
            // 120 s outage the last one cannot get in before second 120 + 72 - 1 = 191.
            EXPECT_GE(outcome.allRegisteredAtSecond, scenario.outageSeconds + fullSeconds - 1);
            EXPECT_EQ(outcome.rate.front().second, 0u);
            EXPECT_EQ(outcome.rate.front().requests, scenario.devices);  // the fleet-wide first attempt
            EXPECT_EQ(outcome.rate.back().second, outcome.allRegisteredAtSecond);
            EXPECT_TRUE(std::is_sorted(outcome.rate.begin(), outcome.rate.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; }));
            uint64_t duringOutage = 0;
            // Adds up the outage share again from the samples, independently of the counter the
            // simulation keeps.
            for (const RequestRateSample& sample : outcome.rate)
                if (sample.second < scenario.outageSeconds) duringOutage += sample.requests;
            EXPECT_EQ(outcome.requestsDuringOutage, duringOutage);
        }
    }
}

TEST(FleetSimulation, WithoutOutageAndWithCapacityForAllEachDeviceSendsOnce) {
    for (const RetryPolicy& policy : ComparedPolicies()) {
        for (uint32_t devices : {1u, 10u, 4096u}) {
            SCOPED_TRACE(policy.name);
            const FleetOutcome outcome = SimulateFleet(Scenario(devices, devices, 0), policy);
            EXPECT_EQ(outcome.totalRequests, devices);
            EXPECT_EQ(outcome.peakRequestsPerSecond, devices);
            EXPECT_TRUE(outcome.allRegistered);
            EXPECT_EQ(outcome.allRegisteredAtSecond, 0u);
        }
    }
}

TEST(FleetSimulation, FixedRetryDrainsAtCapacityOnceTheServiceIsBack) {
    // Everyone retries every second: 1,000 a second while down, then 100 fewer each second.
    const FleetOutcome outcome = SimulateFleet(Scenario(1000, 100, 50), FixedOneSecondPolicy());
    // 1,000 devices at 100 per second fill the ten seconds 50 to 59.
    EXPECT_EQ(outcome.allRegisteredAtSecond, 59u);
    EXPECT_EQ(outcome.requestsDuringOutage, 50'000u);
    // The second term is the drain: 1,000 + 900 + ... + 100 = 5,500 requests.
    EXPECT_EQ(outcome.totalRequests, 50'000u + 5'500u);
    EXPECT_EQ(outcome.peakAfterOutage, 1000u);
}

TEST(FleetSimulation, BackoffWithoutJitterRetriesInSynchronisedWaves) {
    const uint32_t devices = 5000;
    const uint64_t outage = 3000;
    const FleetOutcome outcome = SimulateFleet(Scenario(devices, 1000, outage), NoJitterBackoffPolicy());
    // Attempts after n failures fall at 2^n - 1 s, the whole fleet at once.
    std::vector<uint64_t> waves;
    for (const RequestRateSample& sample : outcome.rate) {
        if (sample.second >= outage) break;
        EXPECT_EQ(sample.requests, devices) << "at " << sample.second << " s";
        waves.push_back(sample.second);
    }
    // The attempt at 2,047 s is the twelfth and its failure asks for 2,048 s, so the next wave
    // falls at 4,095 s, after the outage.
    EXPECT_EQ(waves, (std::vector<uint64_t>{0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047}));
    // The first wave after the outage (4,095 s) still comes as one: the whole fleet.
    ASSERT_GT(outcome.rate.size(), waves.size());
    EXPECT_EQ(outcome.rate[waves.size()].second, 4095u);
    EXPECT_EQ(outcome.peakAfterOutage, devices);
    EXPECT_TRUE(outcome.allRegistered);
}

TEST(FleetSimulation, DeterministicPoliciesMatchAOneDeviceAtATimeReference) {
    // The 9,000 s outage takes the doubling policy past its longest delay and the wheel past its
    // 8,192 slots: after 8,191 s the next waves come at 15,391 s and 22,591 s. With a capacity of
    // 999, one device is left for that last wave.
    const FleetScenario scenarios[] = {Scenario(300, 40, 100), Scenario(64, 1, 20), Scenario(1000, 999, 9000)};
    for (const FleetScenario& scenario : scenarios) {
        for (const RetryPolicy& policy : {FixedOneSecondPolicy(), NoJitterBackoffPolicy()}) {
            SCOPED_TRACE(policy.name);
            std::map<uint64_t, uint32_t> simulated;
            // Binding the loop to the rate member keeps the whole temporary outcome alive until
            // the loop ends.
            for (const RequestRateSample& sample : SimulateFleet(scenario, policy).rate)
                simulated[sample.second] = sample.requests;
            EXPECT_EQ(simulated, ReferenceRate(scenario, policy));
        }
    }
}

TEST(FleetSimulation, PluginBackoffSpreadsTheFleetOutAndStaysUnderCapacityAfterALongOutage) {
    const FleetScenario scenario = Scenario(20'000, 1'000, 1'800);
    const FleetOutcome plugin = SimulateFleet(scenario, PluginBackoffPolicy());
    // The first failure retries after exactly 1 s, so second 1 sees the whole fleet again.
    ASSERT_GE(plugin.rate.size(), 3u);
    EXPECT_EQ(plugin.rate[1].second, 1u);
    EXPECT_EQ(plugin.rate[1].requests, scenario.devices);
    EXPECT_LT(plugin.rate[2].requests, scenario.devices);  // from the second failure on, draws spread it
    // A peak below capacity means that no request was refused once the service was back.
    EXPECT_LT(plugin.peakAfterOutage, scenario.capacityPerSecond);
    const FleetOutcome fixed = SimulateFleet(scenario, FixedOneSecondPolicy());
    // The fixed policy sends 20,000 x 1,800 = 36,000,000 requests during the outage and 210,000
    // while draining, so the plugin's policy must stay below 724,200, about 36 per device.
    // Multiplying avoids the rounding of an integer division.
    EXPECT_LT(plugin.totalRequests * 50, fixed.totalRequests);
}

TEST(FleetSimulation, ASeedGivesTheSameRunAndAnotherSeedAnotherOne) {
    // Copies the samples into pairs because RequestRateSample has no equality operator, while
    // vectors of pairs can be compared directly.
    auto rateOf = [](uint32_t seed) {
        std::vector<std::pair<uint64_t, uint32_t>> rate;
        for (const RequestRateSample& sample :
             SimulateFleet(Scenario(5000, 200, 300, seed), PluginBackoffPolicy()).rate)
            rate.emplace_back(sample.second, sample.requests);
        return rate;
    };
    const auto first = rateOf(42);
    EXPECT_EQ(rateOf(42), first);
    EXPECT_NE(rateOf(43), first);

    const FleetOutcome a = SimulateFleet(Scenario(5000, 200, 300, 42), PluginBackoffPolicy());
    const FleetOutcome b = SimulateFleet(Scenario(5000, 200, 300, 42), PluginBackoffPolicy());
    EXPECT_EQ(a.totalRequests, b.totalRequests);
    EXPECT_EQ(a.allRegisteredAtSecond, b.allRegisteredAtSecond);
    EXPECT_EQ(a.peakAfterOutage, b.peakAfterOutage);
}

TEST(FleetSimulation, ARunStopsAtItsHorizonOrRequestLimitWithDevicesLeft) {
    // One device gets in per wave, and the waves up to 20,000 s are those at 0, 1, 3, ... 8,191
    // and 15,391 s, so just 15 of the 1,000 devices register.
    FleetScenario scenario = Scenario(1000, 1, 0);
    scenario.horizonSeconds = 20'000;
    const FleetOutcome byHorizon = SimulateFleet(scenario, NoJitterBackoffPolicy());
    EXPECT_FALSE(byHorizon.allRegistered);
    EXPECT_LT(byHorizon.registered, scenario.devices);
    EXPECT_LE(byHorizon.lastRequestSecond, scenario.horizonSeconds);

    scenario = Scenario(1000, 10, 100);
    scenario.maxRequests = 5'000;
    const FleetOutcome byRequests = SimulateFleet(scenario, FixedOneSecondPolicy());
    EXPECT_FALSE(byRequests.allRegistered);
    // The limit is checked before a second is counted: seconds 0 to 4 bring 5,000 requests, and
    // second 5 would make it 6,000, so the run stops there, still within the outage.
    EXPECT_EQ(byRequests.totalRequests, 5'000u);  // five whole seconds of the fleet, not a part of the sixth
    EXPECT_EQ(byRequests.registered, 0u);
}

TEST(FleetSimulation, RejectsAnEmptyFleetOrServiceAndAPolicyBeyondTheWheel) {
    EXPECT_THROW(SimulateFleet(Scenario(0, 10, 0), PluginBackoffPolicy()), std::invalid_argument);
    EXPECT_THROW(SimulateFleet(Scenario(10, 0, 0), PluginBackoffPolicy()), std::invalid_argument);
    // 7201 is one above the longest delay allowed, and the 0 below is one under the shortest. A
    // delay is asked for only after a failure, so the scenario has an outage that makes the first
    // attempts fail.
    const RetryPolicy tooSlow{"too slow", true, [](uint32_t, const RandomSource&) -> uint64_t { return 7201; }};
    EXPECT_THROW(SimulateFleet(Scenario(10, 1, 5), tooSlow), std::out_of_range);
    const RetryPolicy immediate{"immediate", true, [](uint32_t, const RandomSource&) -> uint64_t { return 0; }};
    EXPECT_THROW(SimulateFleet(Scenario(10, 1, 5), immediate), std::out_of_range);
}

TEST(RetryPolicies, DelaysFollowTheFailureCount) {
    // A source that always draws 2^32 - 1 puts the plugin's draw at its upper bound
    // for every power-of-two bound.
    const RandomSource highest = [](uint32_t& value) {
        value = UINT32_MAX;
        return true;
    };
    const RandomSource zero = [](uint32_t& value) {
        value = 0;
        return true;
    };
    struct Case {
        uint32_t failures;
        uint64_t pluginHighest, noJitter;
    };
    // Up to 13 failures the bound is a power of two, and the highest draw reaches it: UINT32_MAX %
    // 4096 + 1 = 4096. From 14 on the bound is 7200 instead of 8192, and the same draw gives 1695
    // + 1 = 1696.
    const Case cases[] = {{1, 1, 1},
                          {2, 2, 2},
                          {3, 4, 4},
                          {13, 4096, 4096},
                          {14, UINT32_MAX % 7200 + 1, 7200},
                          {1000, UINT32_MAX % 7200 + 1, 7200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(PluginBackoffPolicy().retryDelaySeconds(c.failures, highest), c.pluginHighest);
        EXPECT_EQ(PluginBackoffPolicy().retryDelaySeconds(c.failures, zero), 1u);
        EXPECT_EQ(NoJitterBackoffPolicy().retryDelaySeconds(c.failures, zero), c.noJitter);
        EXPECT_EQ(FixedOneSecondPolicy().retryDelaySeconds(c.failures, zero), 1u);
    }
    // The flag must match how the policy works: when it is true, SimulateFleet asks once for a
    // whole cohort, so a policy that draws would send all those devices back in the same second.
    EXPECT_FALSE(PluginBackoffPolicy().countDecidesDelay);
    EXPECT_TRUE(NoJitterBackoffPolicy().countDecidesDelay);
    EXPECT_TRUE(FixedOneSecondPolicy().countDecidesDelay);
}

}  // namespace
}  // namespace fleetsim
