// Shared by the framewell benchmarks: running the ffmpeg program, reading
// the CPU time of this process and of its finished children, and the
// argument grid every benchmark runs over.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace fw_bench {

inline std::string ffmpegCmd(const std::string& args) {
    return std::string("'") + FW_FFMPEG + "' -nostdin -hide_banner -loglevel error -y " + args + " </dev/null";
}

inline bool run(const std::string& cmd) {
    int r = std::system(cmd.c_str());
    return r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 0;
}

inline double processCpu() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

inline double childrenCpu() {
    rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Every input size, each side (0 framewell, 1 ffmpeg) and a short and a long
// run, timed by hand in milliseconds; the caller sets the iteration count.
inline void sizesAndSides(benchmark::internal::Benchmark* b) {
    for (int s = 0; s < 3; s++)
        for (int side = 0; side < 2; side++)
            for (int range = 0; range < 2; range++)
                b->Args({s, side, range});
    b->ArgNames({"size", "ffmpeg", "long"});
    b->UseManualTime();
    b->Unit(benchmark::kMillisecond);
}

} // namespace fw_bench
