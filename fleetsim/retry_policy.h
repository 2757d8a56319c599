#pragma once
// The retry policies the fleet simulation compares. A policy answers one
// question: after a device's failureCount-th failed upload in a row, how many
// whole seconds until its next attempt. The agent's delays are whole seconds
// (GetSendRetryDelay multiplies RandomBackoff's seconds by 1,000), so a 1 s
// timeline reproduces them exactly.

#include "registration/backoff.h"

#include <cstdint>
#include <vector>

namespace fleetsim {

// The agent's own source of draws.
using Nv::Registration::RandomSource;

// No policy may ask for a longer delay: the simulation's timeline is a wheel
// of one slot per second that must reach every retry.
constexpr uint64_t kMaxRetryDelaySeconds = Nv::Registration::kBackoffCeilingSeconds;

struct RetryPolicy {
    const char* name;
    // True when the delay depends on failureCount alone and `random` is never
    // drawn from: then devices that failed together with the same count can
    // be moved as one cohort, with one call.
    bool countDecidesDelay;
    // failureCount >= 1. Result in 1..kMaxRetryDelaySeconds. Draws, if any,
    // come from `random`, so a seeded source makes a run repeatable.
    uint64_t (*retryDelaySeconds)(uint32_t failureCount, const RandomSource& random);
};

// The agent's own: RandomBackoff(failureCount, 7,200 s, 1 s), uniform over
// 1..min(2^(n-1), 7,200) s, exactly as Kivo::GetSendRetryDelay asks for it.
RetryPolicy PluginBackoffPolicy();
// Retry after a fixed 1 s, however often it failed.
RetryPolicy FixedOneSecondPolicy();
// Exponential backoff without jitter: exactly min(2^(n-1), 7,200) s.
RetryPolicy NoJitterBackoffPolicy();

// The three above, in this order.
std::vector<RetryPolicy> ComparedPolicies();

}  // namespace fleetsim
