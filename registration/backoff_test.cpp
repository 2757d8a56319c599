#include "registration/backoff.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Nv::Registration::RandomBackoff;

TEST(RandomBackoffTest, BoundsFollowTheFailureCount) {
    const auto fixed = [](uint32_t value) {
        return [value](uint32_t& r) {
            r = value;
            return true;
        };
    };
    EXPECT_EQ(RandomBackoff(0, 7200, 1, fixed(5)), 0u);
    // The largest draw that still fits the bound gives the bound; one more wraps to 1.
    struct Case {
        uint32_t count;
        uint64_t upper;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {12, 2048}, {13, 4096}, {14, 7200}, {15, 7200}, {40, 7200}, {1000000, 7200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(RandomBackoff(c.count, 7200, 1, fixed(static_cast<uint32_t>(c.upper - 1))), c.upper);
        EXPECT_EQ(RandomBackoff(c.count, 7200, 1, fixed(static_cast<uint32_t>(c.upper))), 1u);
        EXPECT_EQ(RandomBackoff(c.count, 7200, 1, fixed(0)), 1u);
    }
    // A failed draw counts as 0xAAAAAAAA: 0xAAAAAAAA mod 4 = 2.
    EXPECT_EQ(RandomBackoff(3, 7200, 1, [](uint32_t&) { return false; }), 3u);
    // Doubling stops at 2^31 even without a ceiling in reach.
    EXPECT_EQ(RandomBackoff(64, UINT64_MAX, 1, fixed(0xFFFFFFFF)), (0xFFFFFFFFull % (1ull << 31)) + 1);
    EXPECT_EQ(RandomBackoff(5, 7200, 0, fixed(9)), 0u);
    // The real source stays inside the bounds.
    for (int i = 0; i < 200; ++i) {
        const uint64_t value = RandomBackoff(3, 7200, 1);
        EXPECT_GE(value, 1u);
        EXPECT_LE(value, 4u);
    }
}

}  // namespace
