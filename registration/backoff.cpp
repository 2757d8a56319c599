#include "registration/backoff.h"

#include <stdlib.h>

namespace Nv::Registration {

bool SecureRandom(uint32_t& value) {
    unsigned int drawn = 0;
    if (rand_s(&drawn) != 0) return false;
    value = drawn;
    return true;
}

uint64_t RandomBackoff(uint32_t count, uint64_t ceiling, uint64_t base, const RandomSource& random) {
    if (count == 0) return 0;
    uint64_t upper = base;
    // Stops at a bound of 0 too, which would otherwise loop 2^32 times for nothing.
    for (uint32_t i = 1; i < count && upper != 0; ++i) {
        if (upper >= (uint64_t{1} << 31)) break;
        upper *= 2;
    }
    if (upper >= ceiling) upper = ceiling;
    if (upper == 0) return 0;
    uint32_t r = 0;
    if (!random || !random(r)) r = 0xAAAAAAAA;
    return (r % upper) + 1;
}

}  // namespace Nv::Registration
