/*
 * Supplies the delay functions behind the compared policies and packs each with its label and its
 * cohort flag. The simulation calls them through the function pointer in RetryPolicy, so all share
 * one signature even where an argument goes unused.
 */
#include "fleetsim/retry_policy.h"

#include <algorithm>

using Nv::Registration::RandomBackoff;
using Nv::Registration::kBackoffBaseSeconds;
using Nv::Registration::kBackoffCeilingSeconds;

namespace fleetsim {
namespace {

// The call Kivo::GetSendRetryDelay makes, with the agent's own bounds.
uint64_t PluginDelay(uint32_t failureCount, const RandomSource& random) {
    return RandomBackoff(failureCount, kBackoffCeilingSeconds, kBackoffBaseSeconds, random);
}

uint64_t FixedDelay(uint32_t, const RandomSource&) { return 1; }

uint64_t NoJitterDelay(uint32_t failureCount, const RandomSource&) {
    // 2^13 = 8,192 already passes the ceiling; stop shifting there.
    const uint32_t doublings = std::min<uint32_t>(failureCount - 1, 13);
    // Count 1 gives 1 s, 5 gives 16 s and 13 gives 4,096 s; from 14 on, 8,192 is cut to 7,200 s.
    return std::min<uint64_t>(uint64_t{1} << doublings, kMaxRetryDelaySeconds);
}

}  // namespace

RetryPolicy PluginBackoffPolicy() { return {"plugin backoff (RandomBackoff)", false, PluginDelay}; }
RetryPolicy FixedOneSecondPolicy() { return {"no backoff (fixed 1 s)", true, FixedDelay}; }
RetryPolicy NoJitterBackoffPolicy() { return {"backoff without jitter", true, NoJitterDelay}; }

std::vector<RetryPolicy> ComparedPolicies() {
    return {PluginBackoffPolicy(), FixedOneSecondPolicy(), NoJitterBackoffPolicy()};
}

}  // namespace fleetsim
