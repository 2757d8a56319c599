#pragma once
// A fleet of agents retrying their upload against one service, in virtual time.
//
// Model (one run per policy):
// - Every device makes its first attempt at second 0, the moment the outage
//   begins (say, the fleet's network comes back while the service is down).
// - While the service is down (seconds 0 .. outageSeconds-1) every request
//   fails. Once it is up it accepts at most capacityPerSecond requests in each
//   second; the rest of that second's requests fail as a server error. Which
//   of a second's requests get in is drawn at random.
// - A failed device counts the failure and waits the policy's delay; like the
//   agent's unique "GetKivoServiceInfo" task, it has at most one attempt
//   queued. An accepted device is registered and sends nothing more.
// - Request and answer fall in the same second; 1 s is the time resolution.
//
// Cost: devices due in the same second with the same failure count are kept
// as one cohort, so memory does not grow with the fleet: it is bounded by the
// timeline's 8,192 one-second slots times the failure counts present in a slot,
// plus one rate sample per second in which anything was sent. Time grows with
// the seconds simulated, the cohorts moved, one draw per accepted (or refused,
// whichever is fewer) request of an over-full second, and one RandomBackoff
// call per failed request for a policy that draws (a policy whose delay the
// count decides is asked once per cohort).

#include "fleetsim/retry_policy.h"

#include <cstdint>
#include <vector>

namespace fleetsim {

struct FleetScenario {
    uint32_t devices = 100'000;
    uint32_t capacityPerSecond = 1'000;  // at least 1
    uint64_t outageSeconds = 1'800;
    uint32_t seed = 1;
    // A run stops at whichever limit comes first; its outcome then counts the
    // devices still unregistered.
    uint64_t horizonSeconds = 365ull * 24 * 3600;
    uint64_t maxRequests = 10'000'000'000ull;
};

struct RequestRateSample {
    uint64_t second;
    uint32_t requests;
};

struct FleetOutcome {
    uint64_t totalRequests = 0;
    uint32_t peakRequestsPerSecond = 0;
    uint32_t peakAfterOutage = 0;  // highest rate from second outageSeconds on
    uint64_t requestsDuringOutage = 0;
    uint32_t registered = 0;
    bool allRegistered = false;
    uint64_t allRegisteredAtSecond = 0;   // the second in which the last device got in; valid if allRegistered
    uint64_t lastRequestSecond = 0;       // the last second in which anything was sent
    std::vector<RequestRateSample> rate;  // seconds with at least one request, ascending
};

// Deterministic: the same scenario and policy give the same outcome. Throws
// std::invalid_argument for a scenario without devices or capacity, and
// std::out_of_range if the policy asks for a delay outside 1..kMaxRetryDelaySeconds.
FleetOutcome SimulateFleet(const FleetScenario& scenario, const RetryPolicy& policy);

}  // namespace fleetsim
