// Building a multi-megabyte state text: BasicOMemStream against std::ostringstream.
#include <sstream>

#include <benchmark/benchmark.h>

#include "hzm/common/MemStream.hpp"

namespace {

// A matrix-like text: row lengths, column indices and 15-digit values, about 5 MB.
template <class Stream>
void writeState(Stream& out) {
    out.precision(15);
    out << "sm_csr_1.5 " << 4000 << ' ' << 4000 << ' ';
    for (int r = 0; r < 4000; ++r) {
        out << 30 << ' ';
        for (int k = 0; k < 30; ++k)
            out << (r * 7 + k * 13) % 4000 << ' ' << 0.001 * static_cast<double>(r + k) << ' ';
    }
    for (int i = 0; i < 300000; ++i)
        out << i << ' ';
}

void BM_OMemStream(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        hzm::OMemStream out;
        writeState(out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_OStringStream(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::ostringstream out;
        writeState(out);
        // Handing the text over needs str(), a copy.
        std::string text = out.str();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_OMemStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OStringStream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
