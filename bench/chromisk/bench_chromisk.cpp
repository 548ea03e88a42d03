#include "chromisk/chromisk.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A smoke run (HVX_BENCH_SMOKE set) only shows that every case runs: one
// small image size and a short copy floor.
bool smoke() {
    static const bool set = std::getenv("HVX_BENCH_SMOKE") != nullptr;
    return set;
}

std::vector<std::pair<int, int>> imageSizes() {
    if (smoke()) return {{64, 48}};
    return {{320, 240}, {640, 480}, {1920, 1080}};
}

// Seconds per memcpy of `bytes`, averaged over enough copies to be stable.
double memcpySeconds(size_t bytes) {
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    std::memcpy(dst.data(), src.data(), bytes); // touch both once
    double best = 1e30;
    for (int round = 0; round < (smoke() ? 1 : 3); ++round) {
        int reps = 0;
        const auto t0 = Clock::now();
        double elapsed = 0;
        do {
            std::memcpy(dst.data(), src.data(), bytes);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
            ++reps;
            elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        } while (elapsed < (smoke() ? 1e-4 : 0.05));
        best = std::min(best, elapsed / reps);
    }
    return best;
}

// Runs `op` under the benchmark loop and records pixels per second and the
// ratio of its time to memcpy of `floorBytes`.
template <class Op>
void measure(benchmark::State& state, size_t pixels, size_t floorBytes, Op op) {
    const auto t0 = Clock::now();
    for (auto _ : state) {
        op();
        benchmark::ClobberMemory();
    }
    const double perIter = std::chrono::duration<double>(Clock::now() - t0).count() / state.iterations();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels));
    state.counters["memcpy_ratio"] = perIter / memcpySeconds(floorBytes);
    state.counters["floor_bytes_per_px"] = static_cast<double>(floorBytes) / pixels;
}

std::vector<float> noisePlane(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

void BM_Blur(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int ksize = static_cast<int>(state.range(2)), step = static_cast<int>(state.range(3));
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> img = noisePlane(n * step, 1);
    // The floor is the buffer the blur walks: one plane, or the whole interleaved image.
    measure(state, n, n * step * sizeof(float),
            [&] { benchmark::DoNotOptimize(applyGaussianBlur(img.data(), h, w, w * step, step, 1.5f, ksize)); });
}

// One channel of interleaved RGB against a single plane of the same size,
// the two calls alternating so that a loaded machine slows both alike; the
// counters hold the fastest call of each and step3_over_step1, their ratio.
void BM_BlurChannelAgainstPlane(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int ksize = static_cast<int>(state.range(2));
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> plane = noisePlane(n, 1), rgb = noisePlane(3 * n, 2);
    double best1 = 1e30, best3 = 1e30;
    auto timed = [&](float* img, int step) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(applyGaussianBlur(img, h, w, w * step, step, 1.5f, ksize));
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        best1 = std::min(best1, timed(plane.data(), 1));
        best3 = std::min(best3, timed(rgb.data() + 1, 3));
    }
    state.counters["step1_us"] = best1 * 1e6;
    state.counters["step3_us"] = best3 * 1e6;
    state.counters["step3_over_step1"] = best3 / best1;
}

void BM_RGBtoYCbCr(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<float> r = noisePlane(n, 1), g = noisePlane(n, 2), b = noisePlane(n, 3), y(n), cb(n), cr(n);
    measure(state, n, 3 * n * sizeof(float),
            [&] { RGBtoYCbCr(w, h, r.data(), g.data(), b.data(), y.data(), cb.data(), cr.data()); });
}

struct HeaderImage {
    std::vector<float> data;
    std::vector<unsigned char> bytes;
    IplImage h{};
    HeaderImage(int w, int hgt, bool mask, unsigned seed) {
        h.width = w;
        h.height = hgt;
        if (mask) {
            bytes.assign(static_cast<size_t>(w) * hgt, 0);
            for (size_t i = 0; i < bytes.size(); i += 7)
                bytes[i] = 1;
            h.widthStep = w;
            h.imageData = reinterpret_cast<char*>(bytes.data());
        } else {
            data = noisePlane(static_cast<size_t>(w) * hgt, seed);
            h.widthStep = w * 4;
            h.imageData = reinterpret_cast<char*>(data.data());
        }
    }
};

void BM_BackgroundBlend(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const size_t n = static_cast<size_t>(w) * h;
    HeaderImage cur(w, h, false, 1), bg(w, h, false, 2), counter(w, h, false, 3), mask(w, h, true, 0),
        blended(w, h, false, 5);
    measure(state, n, n * (4 * 4 + 1),
            [&] { BackgroundBlend(&cur.h, &bg.h, &counter.h, &mask.h, &blended.h, 0.5f, 1, 1, 0.05f); });
}

void BM_BackgroundLighting(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const size_t n = static_cast<size_t>(w) * h;
    HeaderImage a(w, h, false, 1), b(w, h, false, 2), c(w, h, false, 3), d(w, h, false, 4), out(w, h, false, 5);
    measure(state, n, n * 4 * 4, [&] { BackgroundLighting(&a.h, &b.h, &c.h, &d.h, &out.h); });
}

void BM_BackgroundEdgeMask(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const size_t n = static_cast<size_t>(w) * h;
    HeaderImage a(w, h, false, 1), b(w, h, false, 2), c(w, h, false, 3), d(w, h, false, 4), mask(w, h, true, 0);
    measure(state, n, n * 4 * 4, [&] { BackgroundEdgeMask(&a.h, &b.h, &c.h, &d.h, 0.2f, &mask.h); });
}

// A cycle of distinct frames: a lit gradient with sensor noise, a moving
// bright object, a moving shadow band and a flickering frame now and then.
struct Scene {
    std::vector<std::vector<float>> p0, p1, p2;
    Scene(int w, int h, int frames) {
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        const size_t n = static_cast<size_t>(w) * h;
        for (int t = 0; t < frames; ++t) {
            std::vector<float> a(n), b(n), c(n);
            const int ox = (t * w / frames), sx = w - 1 - (t * w / frames);
            const float flicker = t % 5 == 4 ? 0.08f : 0.0f;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const size_t i = static_cast<size_t>(y) * w + x;
                    float y0 = 0.3f + 0.4f * x / w + flicker, c1 = 0.45f, c2 = 0.55f;
                    if (std::abs(x - sx) < w / 8 && y > h / 2) y0 *= 0.65f;
                    if (std::abs(x - ox) < w / 10 && std::abs(y - h / 3) < h / 8) {
                        y0 = 0.9f;
                        c1 = 0.25f;
                        c2 = 0.75f;
                    }
                    a[i] = std::clamp(y0 + noise(rng), 0.0f, 1.0f);
                    b[i] = std::clamp(c1 + noise(rng), 0.0f, 1.0f);
                    c[i] = std::clamp(c2 + noise(rng), 0.0f, 1.0f);
                }
            p0.push_back(std::move(a));
            p1.push_back(std::move(b));
            p2.push_back(std::move(c));
        }
    }
};

// A model of the scene's size, warmed up on the cycle, updated one frame of
// the cycle per call; the bench keeps the frames as generated.
struct ModelRun {
    static constexpr int kFrames = 6;
    size_t n;
    Scene scene;
    CvPixelBackgroundGMM* m;
    std::vector<unsigned char> slow, fg, sh;
    int t = 0;

    ModelRun(int w, int h)
        : n(static_cast<size_t>(w) * h), scene(w, h, kFrames),
          m(cvCreatePixelBackgroundGMM(
              w, h, 16, 9, 0.9f, 15, 0.05f, 1, 0.5f, 0.9f, 0.1f, 0.2f, 0.6f, 9, 16, 10, 20, 1)),
          slow(n, 0), fg(n), sh(n) {
        if (m == nullptr) return;
        // The cycle must stay as generated, so foreground pixels keep their colour.
        m->replaceForeground = 0;
        for (size_t i = 0; i < n; i += 11)
            slow[i] = 1;
        for (int warm = 0; warm < 3 * kFrames; ++warm)
            update();
    }
    ~ModelRun() { cvReleasePixelBackgroundGMM(&m); }
    ModelRun(const ModelRun&) = delete;
    ModelRun& operator=(const ModelRun&) = delete;

    void update() {
        cvUpdatePixelBackgroundGMM(
            m, 0.01f, slow.data(), scene.p0[t].data(), scene.p1[t].data(), scene.p2[t].data(), fg.data(), sh.data());
        t = (t + 1) % kFrames;
    }
    // The floor: the planes, the slow mask, every mode record and the mode counts.
    size_t floorBytes() const { return n * (3 * sizeof(float) + 1 + 4 * sizeof(GaussianMode) + 1); }
};

void BM_ModelUpdate(benchmark::State& state) {
    ModelRun run(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (run.m == nullptr) {
        state.SkipWithError("model allocation failed");
        return;
    }
    measure(state, run.n, run.floorBytes(), [&] { run.update(); });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The update and a memcpy of its floor bytes, alternating call by call so
// that a loaded machine slows both alike; the counters hold the median of
// each and copy_ratio, the update's median over the copy's.
void BM_ModelUpdateAgainstCopy(benchmark::State& state) {
    ModelRun run(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    if (run.m == nullptr) {
        state.SkipWithError("model allocation failed");
        return;
    }
    std::vector<char> src(run.floorBytes(), 1), dst(run.floorBytes(), 0);
    std::vector<double> updates, copies;
    for (auto _ : state) {
        auto t0 = Clock::now();
        run.update();
        benchmark::ClobberMemory();
        updates.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        copies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double u = median(updates), c = median(copies);
    state.counters["update_us"] = u * 1e6;
    state.counters["copy_us"] = c * 1e6;
    state.counters["copy_ratio"] = u / c;
}

void sizes(benchmark::internal::Benchmark* b) {
    for (auto wh : imageSizes())
        b->Args({wh.first, wh.second});
    b->Unit(benchmark::kMicrosecond);
}

void blurArgs(benchmark::internal::Benchmark* b) {
    for (int step : {1, 3})
        for (int k : {3, 5, 7, 9, 15})
            for (auto wh : imageSizes())
                b->Args({wh.first, wh.second, k, step});
    b->ArgNames({"w", "h", "ksize", "step"})->Unit(benchmark::kMicrosecond);
}

void pairArgs(benchmark::internal::Benchmark* b) {
    for (int k : {3, 5, 7, 9, 15})
        for (auto wh : imageSizes())
            b->Args({wh.first, wh.second, k});
    b->ArgNames({"w", "h", "ksize"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ModelUpdate)->Apply(sizes);
BENCHMARK(BM_ModelUpdateAgainstCopy)->Apply(sizes);
BENCHMARK(BM_Blur)->Apply(blurArgs);
BENCHMARK(BM_BlurChannelAgainstPlane)->Apply(pairArgs);
BENCHMARK(BM_RGBtoYCbCr)->Apply(sizes);
BENCHMARK(BM_BackgroundBlend)->Apply(sizes);
BENCHMARK(BM_BackgroundLighting)->Apply(sizes);
BENCHMARK(BM_BackgroundEdgeMask)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
