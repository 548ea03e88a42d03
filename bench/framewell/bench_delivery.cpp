// Frame delivery: CPU time per delivered picture of a framewell stream
// (reader thread decoding and queueing, get_new_frame converting to the
// view picture in YUV 4:2:0 and from it to 24-bit RGB at the processing and
// the view size) against the ffmpeg program doing the same work on the same
// file: one thread, the same decoder, fast bilinear scaling to the view size
// in YUV 4:2:0, then to 24-bit RGB at the processing and the view size.
//
// The inputs run at 10 pictures a second, the beat's floor, so every decoded
// picture is handed out (all but the first, which only starts the clock)
// and both sides convert the same pictures. The stream runs on the fake
// clock with sleeps advancing it, so the file plays as fast as it decodes.
// Pairs: BM_Delivery_Ours/<w>x<h> and BM_Delivery_Ffmpeg/<w>x<h>; see
// fw_bench_support.h for how each side is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "framewell/clock.h"
#include "framewell/framewell.h"
#include "fw_bench_support.h"

namespace {

struct Size {
    int w, h;   // input
    int vw, vh; // view fitted into 640x480
    int pw, ph; // processing fitted into 320x240
    std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
const Size kSizes[] = {
    {640, 480, 640, 480, 320, 240}, {1280, 720, 640, 360, 320, 180}, {1920, 1080, 640, 360, 320, 180}};
const int kRate = 10;

fw_bench::Scratch* g_scratch;

std::string input(const Size& s) {
    const int pictures = fw_bench::picturesPerInput();
    return g_scratch->input("in_" + s.name() + "_" + std::to_string(pictures) + ".mp4",
                            "-f lavfi -i testsrc2=size=" + s.name() + ":rate=" + std::to_string(kRate) + " -frames:v " +
                                std::to_string(pictures) + " -c:v mpeg4 -q:v 3 -g 15 -threads 1");
}

int quiet(int, const char*) {
    return 0; // the end of each file is reported as a read error
}

// Plays the file through a stream and counts the pictures handed out.
int deliverAll(const std::string& path) {
    fw_fake_clock_enable(1765800000000000LL, 1000000, 1);
    StreamData* s = open_stream(path.c_str(), 640, 480, "", 0, quiet);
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

std::string ffmpegDelivery(const Size& s, const std::string& in, const std::string& limit) {
    std::string view = std::to_string(s.vw) + ":" + std::to_string(s.vh);
    std::string proc = std::to_string(s.pw) + ":" + std::to_string(s.ph);
    return "-threads 1 -filter_threads 1 -filter_complex_threads 1 -i '" + in + "' -filter_complex '[0:v]scale=" +
           view + ":flags=fast_bilinear,format=yuv420p,split=2[a][b];[a]scale=" + proc +
           ":flags=fast_bilinear,format=rgb24[p];[b]scale=" + view + ":flags=fast_bilinear,format=rgb24[v]' " + limit +
           "-map '[p]' -f null - " + limit + "-map '[v]' -f null -";
}

std::map<std::string, double> g_perPicture; // benchmark base name: mean CPU seconds per picture

void BM_Delivery(benchmark::State& state, const Size& size, bool ours) {
    const std::string in = input(size);
    double pictures = 0, total = 0;
    if (in.empty()) {
        fw_bench::report(state, 0, 0);
        state.SkipWithError("could not make the input file");
        return;
    }
    for (auto _ : state) {
        double perPicture;
        long n;
        if (ours) {
            double c0 = fw_bench::processCpu();
            n = deliverAll(in);
            perPicture = n > 0 ? (fw_bench::processCpu() - c0) / n : -1;
        } else {
            perPicture =
                fw_bench::ffmpegPerPicture([&](const std::string& limit) { return ffmpegDelivery(size, in, limit); },
                                           g_scratch->file("progress.txt"), &n);
        }
        if (perPicture <= 0) {
            fw_bench::report(state, 0, 0);
            state.SkipWithError("no pictures");
            return;
        }
        state.SetIterationTime(perPicture);
        pictures += static_cast<double>(n);
        total += perPicture;
    }
    const double iterations = static_cast<double>(state.iterations());
    fw_bench::report(state, pictures / iterations, total / iterations);
    g_perPicture[std::string(ours ? "Ours/" : "Ffmpeg/") + size.name()] = total / iterations;
}

} // namespace

int main(int argc, char** argv) {
    fw_bench::Scratch scratch;
    if (!scratch.ok()) return 1;
    g_scratch = &scratch;
    for (const Size& s : kSizes)
        for (bool ours : {true, false})
            benchmark::RegisterBenchmark(
                (std::string(ours ? "BM_Delivery_Ours/" : "BM_Delivery_Ffmpeg/") + s.name()).c_str(),
                [&s, ours](benchmark::State& st) { BM_Delivery(st, s, ours); })
                ->Iterations(fw_bench::iterations())
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nCPU ms per delivered picture (processing 320x240 box, view 640x480 box), means of this run:\n");
    printf("  %-10s %9s %9s %7s\n", "input", "ours", "ffmpeg", "ff/ours");
    for (const Size& s : kSizes) {
        auto ours = g_perPicture.find("Ours/" + s.name()), peer = g_perPicture.find("Ffmpeg/" + s.name());
        if (ours == g_perPicture.end() || peer == g_perPicture.end()) continue;
        printf("  %-10s %9.3f %9.3f %7.2f\n", s.name().c_str(), 1000 * ours->second, 1000 * peer->second,
               peer->second / ours->second);
    }
    printf("(ff/ours above 1: framewell spends less CPU per picture than ffmpeg)\n");
    return 0;
}
