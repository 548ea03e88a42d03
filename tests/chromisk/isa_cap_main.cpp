// The main of the suites that run once per instruction set. CHROMISK_TEST_ISA
// (reference, sse2 or avx2) caps chromisk's kernels at that set before the
// first test; a set this processor lacks skips the whole suite. Unset, the
// processor's widest set runs, as in the suites against the shared library.
#include "chromisk/simd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using chromisk_internal::Isa;

const struct {
    const char* name;
    Isa isa;
} kSets[] = {{"reference", Isa::Reference}, {"sse2", Isa::Sse2}, {"avx2", Isa::Avx2}};

class IsaCap : public ::testing::Environment {
public:
    explicit IsaCap(std::string name) : name_(std::move(name)) {}

    void SetUp() override {
        for (const auto& set : kSets) {
            if (name_ != set.name) continue;
            if (static_cast<int>(set.isa) > static_cast<int>(chromisk_internal::widestIsa()))
                GTEST_SKIP() << "chromisk kernels: this processor lacks " << name_ << "; the suite does not run on it";
            chromisk_internal::capIsa(set.isa);
            ASSERT_EQ(chromisk_internal::activeIsa(), set.isa);
            std::printf("chromisk kernels capped at %s\n", set.name);
            return;
        }
        FAIL() << "CHROMISK_TEST_ISA=" << name_ << " names no instruction set (reference, sse2 or avx2)";
    }

private:
    std::string name_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (const char* name = std::getenv("CHROMISK_TEST_ISA")) ::testing::AddGlobalTestEnvironment(new IsaCap(name));
    return RUN_ALL_TESTS();
}
