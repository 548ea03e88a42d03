// Parsing a long list of unsigned integers: hzm::MemParser against std::from_chars.
#include <charconv>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "hzm/common/MemParser.hpp"
#include "hzm/common/MemStream.hpp"

namespace {

const int count = 500000;

// The text is built once, on the first call, and then shared by every benchmark. Each value is the
// unsigned product taken modulo 2^32 and then modulo 1000000, so it has at most six digits: for i
// = 1, 2654435761 % 1000000 gives 435761. Every value is followed by one space, the last one
// included.
const std::string& text() {
    static const std::string t = [] {
        std::ostringstream out;
        for (int i = 0; i < count; ++i)
            out << (static_cast<unsigned>(i) * 2654435761u) % 1000000u << ' ';
        return out.str();
    }();
    return t;
}

void BM_MemParser_Ours(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        hzm::IMemStream in(t.data(), t.size()); // states are read in place
        hzm::MemParser p(in, static_cast<UInt>(t.size()));
        UInt sum = 0;
        for (int i = 0; i < count; ++i) {
            UInt v;
            p.get(v);
            sum += v;
        }
        // Keeping the sum alive stops the compiler from removing the parsing loop.
        benchmark::DoNotOptimize(sum);
    }
    // Items are the integers parsed, count per iteration, so the reported rate is integers per
    // second.
    state.SetItemsProcessed(static_cast<int64_t>(count) * state.iterations());
}

// The peer: from_chars over the same bytes, including the copy MemParser makes.
void BM_MemParser_Peer(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        // The copy is made inside the timed loop, so every iteration pays for it.
        std::string copy(t);
        const char* p = copy.data();
        const char* end = p + copy.size();
        UInt sum = 0;
        for (int i = 0; i < count; ++i) {
            // from_chars does not skip leading spaces, so the single separator is stepped over
            // before each value.
            while (p < end && *p == ' ')
                ++p;
            UInt v = 0;
            auto r = std::from_chars(p, end, v);
            // r.ptr points just past the digits read, which is where the next skip begins.
            p = r.ptr;
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(count) * state.iterations());
}

void BM_StreamExtraction(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        // The istringstream holds its own copy of t, so this side also copies the bytes in every
        // iteration; operator>> skips the spaces itself.
        std::istringstream in(t);
        UInt sum = 0;
        for (int i = 0; i < count; ++i) {
            UInt v;
            in >> v;
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(count) * state.iterations());
}

BENCHMARK(BM_MemParser_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemParser_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamExtraction)->Unit(benchmark::kMillisecond);

} // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
