/*
 * Checks the Random generator against glibc's random_r seeded with the low 32 bits of the same
 * seed. Raw draws equal its outputs, and bounded draws are those outputs modulo the bound. 64-bit
 * draws join two outputs with the first as the low word, and real draws keep 48 bits of such a
 * pair. Copies and assignments carry the full state, so they continue the same sequence.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "hzm/common/Random.hpp"

namespace {

// glibc's random_r with a 128-byte state is the same generator (for seeds whose low word is not 0).
std::vector<UInt32> oracle(UInt32 seed, int n) {
    random_data data{};
    char state[128];
    initstate_r(seed, state, sizeof state, &data);
    std::vector<UInt32> out;
    for (int i = 0; i < n; ++i) {
        int32_t v;
        random_r(&data, &v);
        out.push_back(static_cast<UInt32>(v));
    }
    return out;
}

TEST(Random, MatchesTheClassicGeneratorAndIgnoresTheHighSeedWord) {
    for (UInt64 seed : {1ull, 42ull, 0x7fffffffull, 0x80000000ull, 0xffffffffull, 123456789ull}) {
        SCOPED_TRACE(seed);
        std::vector<UInt32> expected = oracle(static_cast<UInt32>(seed), 200);
        // Only the low 32 bits of the seed matter, so setting high bits gives the same sequence.
        Random low(seed), high(seed | 0xabcd000000000000ull);
        for (UInt32 e : expected) {
            EXPECT_EQ(low.drawUInt32(0xFFFFFFFFu), e);
            EXPECT_EQ(high.drawUInt32(0xFFFFFFFFu), e);
        }
    }
}

TEST(Random, DrawsFromTheOutputs) {
    std::vector<UInt32> raw = oracle(7, 400);
    Random r(7);
    // A bound of 1 still consumes one output, which is why the next draw is compared with raw[1].
    EXPECT_EQ(r.drawUInt32(1), 0u);
    EXPECT_EQ(r.drawUInt32(10), raw[1] % 10);
    UInt64 v = r.drawUInt64(0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(v, static_cast<UInt64>(raw[2]) | (static_cast<UInt64>(raw[3]) << 32));
    EXPECT_EQ(r.drawUInt64(1000003), (static_cast<UInt64>(raw[4]) | (static_cast<UInt64>(raw[5]) << 32)) % 1000003);
    const double two48 = 281474976710656.0;
    size_t k = 6;
    for (int i = 0; i < 150; ++i, k += 2) {
        double d = r.drawReal64();
        // Each real draw takes a 64-bit pair modulo 2^48 and divides by 2^48, so it lies in [0,
        // 1). The result is exact in a double.
        UInt64 bits = (static_cast<UInt64>(raw[k]) | (static_cast<UInt64>(raw[k + 1]) << 32)) % 281474976710656ull;
        EXPECT_EQ(d, static_cast<double>(bits) / two48);
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
        EXPECT_EQ(static_cast<UInt64>(d * two48) & 0x80000000ull, 0u);
    }
}

TEST(Random, ZeroLowWordGivesZeros) {
    // The low word of this seed is 0, which makes every output 0.
    Random r(0x500000000ull);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(r.drawUInt32(0xFFFFFFFFu), 0u);
}

TEST(Random, CopiesAreDeepAndContinueIndependently) {
    Random a(99);
    a.drawUInt32(100);
    Random b(a);
    Random c(5);
    c = a;
    // Self-assignment must leave c's state intact.
    c = c;
    std::vector<UInt32> fromA, fromB, fromC;
    for (int i = 0; i < 20; ++i)
        fromA.push_back(a.drawUInt32(1u << 30));
    for (int i = 0; i < 20; ++i)
        fromB.push_back(b.drawUInt32(1u << 30));
    for (int i = 0; i < 20; ++i)
        fromC.push_back(c.drawUInt32(1u << 30));
    EXPECT_EQ(fromA, fromB);
    EXPECT_EQ(fromA, fromC);
    // Copies also keep the original seed, not the state at the time of copying.
    EXPECT_EQ(b.getSeed(), 99u);
    EXPECT_EQ(c.getSeed(), 99u);
}

} // namespace
