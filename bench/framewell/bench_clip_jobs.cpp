// Cutting and joining clips: framewell's create_sub_clip / create_clip
// against the ffmpeg program doing the same transcoding (MPEG-4 Part 2,
// same bit rate and key-picture spacing, one thread). Both sides are
// measured in CPU time (ffmpeg's from its child-process usage). The ffmpeg
// program spends about 0.4 s of CPU just starting, so every job runs over a
// short and a long range and the summary compares the marginal throughput
// (extra frames per extra CPU second), which leaves out every fixed cost on
// both sides; the plain figures of the long runs are shown as well.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "framewell/internal.h"
#include "fw_bench_support.h"

namespace {

using fw_bench::childrenCpu;
using fw_bench::ffmpegCmd;
using fw_bench::processCpu;
using fw_bench::run;

struct Size {
    int w, h;
};
const Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
const int kSeconds = 10;

std::string g_dir;

std::string input(int sizeIndex, int copy) {
    const Size& s = kSizes[sizeIndex];
    return g_dir + "/in_" + std::to_string(s.w) + "x" + std::to_string(s.h) + "_" + std::to_string(copy) + ".mp4";
}

bool makeInputs() {
    char templ[] = "/tmp/framewell-bench-XXXXXX";
    if (!mkdtemp(templ)) return false;
    g_dir = templ;
    for (int i = 0; i < 3; i++)
        for (int copy = 0; copy < 2; copy++) {
            const Size& s = kSizes[i];
            std::string src = copy == 0 ? "testsrc2" : "mandelbrot";
            if (!run(ffmpegCmd("-f lavfi -i " + src + "=size=" + std::to_string(s.w) + "x" + std::to_string(s.h) +
                               ":rate=30 -t " + std::to_string(kSeconds) + " -c:v mpeg4 -q:v 3 -g 15 -threads 1 '" +
                               input(i, copy) + "'")))
                return false;
        }
    return true;
}

int countFrames(const std::string& path) {
    InputData* in = alloc_input_data(path.c_str(), nullptr, 0, nullptr);
    if (!in) return 0;
    int n = 0;
    while (fw_input_next_picture(in) == 1)
        n++;
    free_input_data(&in);
    return n;
}

std::string encoderArgs(int width) {
    return "-c:v mpeg4 -b:v " + std::to_string(fw_bit_rate_for_width(width)) +
           " -g 15 -bf 0 -pix_fmt yuv420p -threads 1 -sws_flags fast_bilinear";
}

void finish(benchmark::State& state, const std::string& name, double frames, double cpu);

// Ranges: short and long.
const int kSubEndMs[] = {2000, 9000};
const int kJoinEndMs[] = {1000, 10000};

std::string key(const char* side, const char* job, int si, int range) {
    return std::string(side) + " " + job + " " + std::to_string(kSizes[si].w) + "x" + std::to_string(kSizes[si].h) +
           (range ? " long" : " short");
}

std::map<std::string, std::pair<double, double>> g_runs; // frames, cpu per run

// Runs one side's job per iteration into out, timing it in that side's CPU
// time, and counts the frames written.
template <class Job>
void timeJobs(benchmark::State& state, bool ours, const std::string& out, const std::string& name, Job job) {
    double frames = 0, cpu = 0;
    for (auto _ : state) {
        unlink(out.c_str());
        double c0 = ours ? processCpu() : childrenCpu();
        bool ok = job();
        double dt = (ours ? processCpu() : childrenCpu()) - c0;
        state.SetIterationTime(dt);
        if (!ok) {
            state.SkipWithError("job failed");
            return;
        }
        cpu += dt;
        frames += countFrames(out);
    }
    finish(state, name, frames, cpu);
}

void BM_SubClip(benchmark::State& state) {
    const int si = static_cast<int>(state.range(0));
    const bool ours = state.range(1) == 0;
    const int range = static_cast<int>(state.range(2));
    const int endMs = kSubEndMs[range];
    const std::string in = input(si, 0), out = g_dir + "/cut.mp4";
    timeJobs(state, ours, out, key(ours ? "framewell" : "ffmpeg", "sub-clip", si, range), [&] {
        return ours ? create_sub_clip(in.c_str(), out.c_str(), 1000, endMs, nullptr) == 0
                    : run(ffmpegCmd("-threads 1 -ss 1 -to " + std::to_string(endMs / 1000.0) + " -i '" + in + "' -an " +
                                    encoderArgs(kSizes[si].w) + " '" + out + "'"));
    });
}

void BM_JoinClip(benchmark::State& state) {
    const int si = static_cast<int>(state.range(0));
    const bool ours = state.range(1) == 0;
    const int range = static_cast<int>(state.range(2));
    const int endMs = kJoinEndMs[range];
    const std::string a = input(si, 0), b = input(si, 1), out = g_dir + "/join.mp4";
    const std::string list = g_dir + "/list.txt";
    if (!ours) {
        FILE* f = fopen(list.c_str(), "w");
        fprintf(f, "file '%s'\nfile '%s'\n", a.c_str(), b.c_str());
        fclose(f);
    }
    const char* paths[] = {a.c_str(), b.c_str()};
    const int offsets[] = {0, 33};
    timeJobs(state, ours, out, key(ours ? "framewell" : "ffmpeg", "join", si, range), [&] {
        return ours ? create_clip(2, paths, offsets, 0, endMs, out.c_str(), nullptr) == 0
                    : run(ffmpegCmd("-threads 1 -f concat -safe 0 -i '" + list + "' -t " +
                                    std::to_string(kSeconds + endMs / 1000.0 + 0.02) + " -an " +
                                    encoderArgs(kSizes[si].w) + " '" + out + "'"));
    });
}

void finish(benchmark::State& state, const std::string& name, double frames, double cpu) {
    const double n = static_cast<double>(state.iterations());
    state.counters["frames"] = frames / n;
    state.counters["fps_cpu"] = cpu > 0 ? frames / cpu : 0;
    g_runs[name] = {frames / n, cpu / n};
}

BENCHMARK(BM_SubClip)->Apply(fw_bench::sizesAndSides)->Iterations(3);
BENCHMARK(BM_JoinClip)->Apply(fw_bench::sizesAndSides)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!makeInputs()) {
        fprintf(stderr, "could not make the input files with %s\n", FW_FFMPEG);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nframewell throughput against ffmpeg's (frames per CPU second):\n");
    printf("  %-20s %10s %10s %7s   %10s %10s %7s\n", "job", "framewell", "ffmpeg", "ratio", "fw long", "ff long",
           "ratio");
    for (const char* job : {"sub-clip", "join"})
        for (int si = 0; si < 3; si++) {
            double marginal[2] = {0, 0}, plain[2] = {0, 0};
            bool ok = true;
            for (int side = 0; side < 2; side++) {
                const char* who = side == 0 ? "framewell" : "ffmpeg";
                auto s = g_runs.find(key(who, job, si, 0)), l = g_runs.find(key(who, job, si, 1));
                if (s == g_runs.end() || l == g_runs.end() || l->second.second <= s->second.second) {
                    ok = false;
                    break;
                }
                marginal[side] = (l->second.first - s->second.first) / (l->second.second - s->second.second);
                plain[side] = l->second.first / l->second.second;
            }
            if (!ok) continue;
            std::string name =
                std::string(job) + " " + std::to_string(kSizes[si].w) + "x" + std::to_string(kSizes[si].h);
            printf("  %-20s %10.1f %10.1f %7.2f   %10.1f %10.1f %7.2f\n", name.c_str(), marginal[0], marginal[1],
                   marginal[0] / marginal[1], plain[0], plain[1], plain[0] / plain[1]);
        }
    std::string cleanup = "rm -rf '" + g_dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
