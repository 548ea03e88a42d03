// Requests larger than memory: the calls must fail cleanly and free what they took.
#include "chromisk/chromisk.h"

#include <gtest/gtest.h>

#include <limits>

// The allocation-failure cases ask for more memory than exists; under AddressSanitizer the
// allocator must answer with null rather than abort.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1:detect_leaks=1";
}

namespace {

TEST(Allocation, BlurReportsMemoryShortageAndLeavesTheImage) {
    float pixel = 0.25f;
    // The grid is never walked: its buffers (about 2^64 bytes, or more than a
    // 32-bit size) cannot be had on any machine.
    const int big = std::numeric_limits<int>::max();
    EXPECT_EQ(applyGaussianBlur(&pixel, big, big, 0, 0, 1.0f, big), 2);
    EXPECT_EQ(pixel, 0.25f);
}

TEST(Allocation, ModelTooLargeForMemoryIsNull) {
    // 2e9 pixels fit the size field, but not their 160 GB of mode records.
    EXPECT_EQ(cvCreatePixelBackgroundGMM(
                  50000, 40000, 16, 9, 0.9f, 15, 0.05f, 1, 0.5f, 0.9f, 0.1f, 0.2f, 0.6f, 4, 16, 10, 30, 0),
              nullptr);
}

} // namespace
