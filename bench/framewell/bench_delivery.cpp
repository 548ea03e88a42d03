// Frame delivery: CPU time per delivered frame of a framewell stream
// (reader thread decoding and queueing, get_new_frame converting to the
// processing and view pictures) against the ffmpeg program doing the same
// work on the same file: one thread, decode, fast bilinear scaling to the
// view size, then 24-bit RGB at the processing and the view size.
//
// The inputs run at 10 pictures a second, the beat's floor, so every
// decoded picture is handed out and both sides convert the same frames. The
// stream runs on the fake clock with sleeps advancing it, so the file plays
// as fast as it decodes. Both sides are measured in CPU time (ffmpeg's from
// its child-process usage); each runs a short and a long file and the
// summary also gives the marginal cost (extra CPU per extra frame), which
// leaves out start-up on both sides.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "framewell/clock.h"
#include "framewell/framewell.h"
#include "fw_bench_support.h"

namespace {

using fw_bench::childrenCpu;
using fw_bench::ffmpegCmd;
using fw_bench::processCpu;
using fw_bench::run;

struct Size {
    int w, h;   // input
    int vw, vh; // view fitted into 640x480
    int pw, ph; // processing fitted into 320x240
};
const Size kSizes[] = {
    {640, 480, 640, 480, 320, 240}, {1280, 720, 640, 360, 320, 180}, {1920, 1080, 640, 360, 320, 180}};
const int kSeconds[] = {3, 24};
const int kRate = 10;

std::string g_dir;

std::string input(int si, int length) {
    const Size& s = kSizes[si];
    return g_dir + "/in_" + std::to_string(s.w) + "x" + std::to_string(s.h) + "_" + std::to_string(kSeconds[length]) +
           ".mp4";
}

bool makeInputs() {
    char templ[] = "/tmp/framewell-bench-XXXXXX";
    if (!mkdtemp(templ)) return false;
    g_dir = templ;
    for (int si = 0; si < 3; si++)
        for (int length = 0; length < 2; length++) {
            const Size& s = kSizes[si];
            if (!run(ffmpegCmd("-f lavfi -i testsrc2=size=" + std::to_string(s.w) + "x" + std::to_string(s.h) +
                               ":rate=" + std::to_string(kRate) + " -t " + std::to_string(kSeconds[length]) +
                               " -c:v mpeg4 -q:v 3 -g 15 -threads 1 '" + input(si, length) + "'")))
                return false;
        }
    return true;
}

// Plays the file through a stream and counts the frames handed out.
int deliverAll(const std::string& path) {
    fw_fake_clock_enable(1765800000000000LL, 1000000, 1);
    StreamData* s = open_stream(path.c_str(), 640, 480, "", 0, nullptr);
    int frames = 0;
    if (s) {
        for (;;) {
            FrameData* f = get_new_frame(s);
            if (!f) {
                timespec ts = {0, 1000000}; // the queue holds 16: a 1 ms nap keeps up at no CPU cost
                nanosleep(&ts, nullptr);
                continue;
            }
            bool end = f->procPixels == nullptr;
            if (!end) {
                frames++;
                benchmark::DoNotOptimize(f->procPixels[0]);
            }
            free_frame_data(&f);
            if (end) break;
        }
        free_stream_data(&s);
    }
    fw_fake_clock_disable();
    return frames;
}

std::string ffmpegDelivery(const Size& s, const std::string& in) {
    std::string view = std::to_string(s.vw) + ":" + std::to_string(s.vh);
    std::string proc = std::to_string(s.pw) + ":" + std::to_string(s.ph);
    return ffmpegCmd("-threads 1 -filter_threads 1 -filter_complex_threads 1 -i '" + in +
                     "' -filter_complex '[0:v]scale=" + view +
                     ":flags=fast_bilinear,format=yuv420p,split=2[a][b];[a]scale=" + proc +
                     ":flags=fast_bilinear,format=rgb24[p];[b]scale=" + view +
                     ":flags=fast_bilinear,format=rgb24[v]' -map '[p]' -f null - -map '[v]' -f null -");
}

std::map<std::string, std::pair<double, double>> g_runs; // frames, cpu per run

std::string key(bool ours, int si, int length) {
    return std::string(ours ? "framewell " : "ffmpeg ") + std::to_string(kSizes[si].w) + "x" +
           std::to_string(kSizes[si].h) + (length ? " long" : " short");
}

void BM_Delivery(benchmark::State& state) {
    const int si = static_cast<int>(state.range(0));
    const bool ours = state.range(1) == 0;
    const int length = static_cast<int>(state.range(2));
    const std::string in = input(si, length);
    const int expected = kSeconds[length] * kRate;
    double frames = 0, cpu = 0;
    for (auto _ : state) {
        double c0 = ours ? processCpu() : childrenCpu();
        int n = ours ? deliverAll(in) : (run(ffmpegDelivery(kSizes[si], in)) ? expected : 0);
        double dt = (ours ? processCpu() : childrenCpu()) - c0;
        state.SetIterationTime(dt);
        if (n <= 0) {
            state.SkipWithError("no frames");
            return;
        }
        frames += n;
        cpu += dt;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["frames"] = frames / iterations;
    state.counters["ms_cpu_per_frame"] = frames > 0 ? 1000.0 * cpu / frames : 0;
    g_runs[key(ours, si, length)] = {frames / iterations, cpu / iterations};
}

BENCHMARK(BM_Delivery)->Apply(fw_bench::sizesAndSides)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!makeInputs()) {
        fprintf(stderr, "could not make the input files with %s\n", FW_FFMPEG);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nCPU ms per delivered frame (processing 320x240 box, view 640x480 box):\n");
    printf("  %-10s %8s %8s %9s %7s   %9s %9s %7s\n", "input", "frames", "fw", "ffmpeg", "ff/fw", "fw marg", "ff marg",
           "ff/fw");
    for (int si = 0; si < 3; si++) {
        auto get = [&](bool ours, int length) { return g_runs[key(ours, si, length)]; };
        auto fwL = get(true, 1), ffL = get(false, 1), fwS = get(true, 0), ffS = get(false, 0);
        if (fwL.first <= 0 || ffL.first <= 0) continue;
        double fwPer = 1000.0 * fwL.second / fwL.first, ffPer = 1000.0 * ffL.second / ffL.first;
        double fwMarg = 1000.0 * (fwL.second - fwS.second) / (fwL.first - fwS.first);
        double ffMarg = 1000.0 * (ffL.second - ffS.second) / (ffL.first - ffS.first);
        printf("  %4dx%-5d %8.0f %8.3f %9.3f %7.2f   %9.3f %9.3f %7.2f\n", kSizes[si].w, kSizes[si].h, fwL.first, fwPer,
               ffPer, ffPer / fwPer, fwMarg, ffMarg, ffMarg / fwMarg);
    }
    printf("(ff/fw >= 1: framewell spends no more CPU per frame than ffmpeg, i.e. at least its "
           "throughput)\n");
    std::string rm = "rm -rf '" + g_dir + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
