// Seeds of 0 before any seed function is installed (a fresh module).
#include <ctime>

#include <gtest/gtest.h>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/Random.hpp"

namespace {

TEST(RandomClock, FirstGeneratorSeedsTheModuleInstanceFromTheClock) {
    const UInt64 before = static_cast<UInt64>(std::time(nullptr));
    Random a(0);
    const UInt64 after = static_cast<UInt64>(std::time(nullptr));
    // a's seed is drawn from the module-wide generator, which took the clock's seconds.
    EXPECT_NE(a.getSeed(), 0u);
    EXPECT_NE(Random::currentSeeder(), nullptr);
    Random b(0);
    EXPECT_NE(a.getSeed(), b.getSeed());
    // The module instance itself, rebuilt from the clock, reproduces a's seed.
    bool matched = false;
    for (UInt64 t = before; t <= after && !matched; ++t) {
        Random clock(t);
        UInt64 s = clock.drawUInt64(0xFFFFFFFFFFFFFFFFull);
        matched = (s == a.getSeed());
    }
    EXPECT_TRUE(matched);
}

TEST(RandomClock, InitSeederReplacesTheInstanceSeeder) {
    Random::initSeeder([]() -> UInt64 { return 31; });
    Random c(0);
    EXPECT_EQ(c.getSeed(), 31u);
    EXPECT_THROW(Random::initSeeder(nullptr), hzm::Exception);
}

} // namespace
