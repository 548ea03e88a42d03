// Test images: uniform noise in [0, 1), the same for the same seed.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

inline std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}
