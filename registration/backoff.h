#pragma once
// The agent's retry backoff, on its own so that a simulation can run the same
// code under its own clock and random source without the rest of the agent.

#include <cstdint>
#include <functional>

namespace Nv::Registration {

// One 32-bit draw; false when the source failed.
using RandomSource = std::function<bool(uint32_t& value)>;
// The platform's cryptographically secure source (rand_s).
bool SecureRandom(uint32_t& value);

// The agent's bounds: the n-th failure in a row waits 1 to min(2^(n-1), 7,200) s.
inline constexpr uint64_t kBackoffBaseSeconds = 1;
inline constexpr uint64_t kBackoffCeilingSeconds = 7'200;

// Randomised backoff in seconds for `count` failures in a row: 0 for count 0,
// otherwise uniform over 1..min(base * 2^(count-1), ceiling). A failed draw
// counts as 0xAAAAAAAA. Pure apart from the random source.
uint64_t RandomBackoff(uint32_t count, uint64_t ceiling, uint64_t base, const RandomSource& random = SecureRandom);

}  // namespace Nv::Registration
