/*
 * Seeded pseudo-random generator: Impl holds a 31-word table whose words step sums pairwise, and
 * Random draws integers and reals from those sums. A seed of 0 is resolved through the module-wide
 * seed function. On first use, currentSeeder creates that function by building a clock-seeded
 * module generator.
 */
#include "hzm/common/Random.hpp"

#include <ctime>
#include <new>

#include "hzm/common/LoggingException.hpp"

struct Random::Impl {
    Int32 r[31];
    UInt32 rear;
    UInt32 front;

    explicit Impl(UInt64 seed) {
        r[0] = static_cast<Int32>(static_cast<UInt32>(seed));
        for (int i = 1; i < 31; ++i) {
            Int32 hi = r[i - 1] / 127773;
            Int32 lo = r[i - 1] % 127773;
            Int32 t = 16807 * lo - 2836 * hi;
            if (t < 0) t += 2147483647;
            r[i] = t;
        }
        front = 3;
        rear = 0;
        for (int i = 0; i < 310; ++i)
            step();
    }

    // front stays 3 words ahead of rear modulo 31, so at most one of them wraps per step; for
    // example, front 30 and rear 27 become 0 and 28. The shift drops the low bit, giving a value
    // below 2^31.
    UInt32 step() {
        UInt32 v = static_cast<UInt32>(r[front]) + static_cast<UInt32>(r[rear]);
        r[front] = static_cast<Int32>(v);
        ++front;
        ++rear;
        if (front >= 31)
            front = 0;
        else if (rear >= 31)
            rear = 0;
        return v >> 1;
    }
};

Random::SeedFunction Random::seeder_ = nullptr;
Random* Random::theInstanceP_ = nullptr;

UInt64 Random::placeholderSeeder() {
    HZM_THROW("Random", 33) << "Logic error in initialization of Random subsystem.";
}

UInt64 Random::instanceSeeder() {
    Random* r = theInstanceP_;
    HZM_CHECK(r != NULL, "Random", 346);
    return r->drawUInt64(0xFFFFFFFFFFFFFFFFull);
}

// While currentSeeder is building the module generator, the seeder is still the placeholder, so
// that generator seeds itself from the clock instead of calling it.
Random::Random(UInt64 seed) : impl_(nullptr), seed_(0) {
    SeedFunction seeder = currentSeeder();
    if (seed != 0)
        seed_ = seed;
    else if (seeder == &Random::placeholderSeeder)
        seed_ = static_cast<UInt64>(std::time(nullptr));
    else
        seed_ = seeder();
    HZM_CHECK(seed_ != 0, "Random", 125);
    impl_ = new Impl(seed_);
}

Random::Random(const Random& other) : impl_(nullptr), seed_(other.seed_) {
    HZM_CHECK(other.impl_ != NULL, "Random", 93);
    impl_ = new Impl(*other.impl_);
}

Random& Random::operator=(const Random& other) {
    if (this != &other) {
        HZM_CHECK(other.impl_ != NULL, "Random", 93);
        if (impl_ == nullptr)
            impl_ = new Impl(*other.impl_);
        else
            *impl_ = *other.impl_;
        seed_ = other.seed_;
    }
    return *this;
}

Random::~Random() {
    delete impl_;
}

UInt32 Random::next31() {
    return impl_->step();
}

UInt32 Random::drawUInt32(UInt32 max) {
    return next31() % max;
}

UInt64 Random::drawUInt64(UInt64 max) {
    UInt64 lo = next31();
    UInt64 hi = next31();
    return (lo | (hi << 32)) % max;
}

Real64 Random::drawReal64() {
    const UInt64 two48 = 281474976710656ull;
    // A draw in [0, 2^48) times 2^-48 lies in [0, 1); for example, 2^47 gives 0.5.
    return static_cast<Real64>(drawUInt64(two48)) * (1.0 / static_cast<Real64>(two48));
}

void Random::initSeeder(SeedFunction r) {
    HZM_CHECK(r != NULL, "Random", 147);
    seeder_ = r;
}

Random::SeedFunction Random::currentSeeder() {
    if (seeder_ != nullptr) return seeder_;
    HZM_CHECK(theInstanceP_ == NULL, "Random", 134);
    // Installed before the module generator is built, so that its Random(0) sees the placeholder
    // rather than re-entering this set-up path.
    seeder_ = &Random::placeholderSeeder;
    theInstanceP_ = new Random(0);
    seeder_ = &Random::instanceSeeder;
    return seeder_;
}
