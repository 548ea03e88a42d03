// Random: the plug-in's seeded generator (31-word additive feedback, as BSD random()).
//   Random r(seed);  r.drawUInt32(max) in [0, max);  r.drawUInt64(max);  r.drawReal64() in [0, 1)
// A seed of 0 takes a seed from the runtime's seed function (installed by HZM_initPlugin through
// Random::initSeeder) or, before that, from a module-wide generator seeded from the clock.
// Copies are deep: a copy continues the source's sequence independently.
#ifndef HZM_COMMON_RANDOM_HPP
#define HZM_COMMON_RANDOM_HPP

#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

class Random {
public:
    typedef HZM_SeedFunction SeedFunction;

    explicit Random(UInt64 seed = 0);
    Random(const Random& other);
    Random& operator=(const Random& other);
    virtual ~Random();

    UInt32 drawUInt32(UInt32 max);
    UInt64 drawUInt64(UInt64 max);
    Real64 drawReal64();

    UInt64 getSeed() const { return seed_; }

    // Installs the seed function; a null one fails the check "r != NULL".
    static void initSeeder(SeedFunction r);
    static SeedFunction currentSeeder();

private:
    struct Impl;
    UInt32 next31();

    Impl* impl_;
    UInt64 seed_;

    static SeedFunction seeder_;
    static Random* theInstanceP_;
    static UInt64 placeholderSeeder();
    static UInt64 instanceSeeder();
};

#endif
