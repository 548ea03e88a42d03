// Cutting and joining clips: framewell's create_sub_clip / create_clip
// against the ffmpeg program doing the same transcoding (MPEG-4 Part 2, the
// same bit rate and key-picture spacing, no B-pictures, one thread). Each
// job writes about as many pictures as an input holds: the cut runs from
// 1 s to the end of one file, the join from the middle of one file to the
// middle of another. Pairs: BM_SubClip_Ours/<w>x<h> with
// BM_SubClip_Ffmpeg/<w>x<h>, BM_JoinClip_Ours/<w>x<h> with
// BM_JoinClip_Ffmpeg/<w>x<h>; see fw_bench_support.h for how each side is
// timed. Ours is credited with the pictures its output holds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "framewell/internal.h"
#include "fw_bench_support.h"

namespace {

struct Size {
    int w, h;
    std::string name() const { return std::to_string(w) + "x" + std::to_string(h); }
};
const Size kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
const int kRate = 30;

fw_bench::Scratch* g_scratch;

// Two different inputs of a size, each of picturesPerInput() pictures.
std::string input(const Size& s, int copy) {
    const int pictures = fw_bench::picturesPerInput();
    return g_scratch->input(
        "in_" + s.name() + "_" + std::to_string(pictures) + "_" + std::to_string(copy) + ".mp4",
        std::string("-f lavfi -i ") + (copy == 0 ? "testsrc2" : "testsrc") + "=size=" + s.name() + ":rate=" +
            std::to_string(kRate) + " -frames:v " + std::to_string(pictures) + " -c:v mpeg4 -q:v 3 -g 15 -threads 1");
}

int inputMs() {
    return fw_bench::picturesPerInput() * 1000 / kRate;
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
    return "-an -c:v mpeg4 -b:v " + std::to_string(fw_bit_rate_for_width(width)) +
           " -g 15 -bf 0 -pix_fmt yuv420p -threads 1 -sws_flags fast_bilinear ";
}

std::map<std::string, double> g_perPicture; // "<job>_<side>/<size>": mean CPU seconds per picture

// Times one side of a job: ours runs job() into out and is credited with the
// pictures out holds; ffmpeg runs the command that peer(limit) builds.
void timeJob(benchmark::State& state, const std::string& name, bool ours, const std::string& out,
             const std::function<bool()>& job, const std::function<std::string(const std::string&)>& peer) {
    double pictures = 0, total = 0;
    for (auto _ : state) {
        double perPicture = -1;
        long n = 0;
        if (ours) {
            unlink(out.c_str());
            double c0 = fw_bench::processCpu();
            bool ok = job();
            double cpu = fw_bench::processCpu() - c0;
            n = ok ? countFrames(out) : 0;
            if (n > 0) perPicture = cpu / static_cast<double>(n);
        } else {
            perPicture = fw_bench::ffmpegPerPicture(peer, g_scratch->file("progress.txt"), &n);
        }
        if (perPicture <= 0) {
            fw_bench::report(state, 0, 0);
            state.SkipWithError("job failed");
            return;
        }
        state.SetIterationTime(perPicture);
        pictures += static_cast<double>(n);
        total += perPicture;
    }
    const double iterations = static_cast<double>(state.iterations());
    fw_bench::report(state, pictures / iterations, total / iterations);
    g_perPicture[name] = total / iterations;
}

bool haveInputs(benchmark::State& state, const std::string& a, const std::string& b) {
    if (!a.empty() && !b.empty()) return true;
    fw_bench::report(state, 0, 0);
    state.SkipWithError("could not make the input files");
    return false;
}

void BM_SubClip(benchmark::State& state, const Size& size, bool ours, const std::string& name) {
    const std::string in = input(size, 0), out = g_scratch->file("cut.mp4");
    if (!haveInputs(state, in, in)) return;
    const int endMs = inputMs();
    timeJob(
        state, name, ours, out, [&] { return create_sub_clip(in.c_str(), out.c_str(), 1000, endMs, nullptr) == 0; },
        [&](const std::string& limit) {
            return "-threads 1 -ss 1 -to " + std::to_string(endMs / 1000.0) + " -i '" + in + "' " +
                   encoderArgs(size.w) + limit + "'" + out + "'";
        });
}

void BM_JoinClip(benchmark::State& state, const Size& size, bool ours, const std::string& name) {
    const std::string a = input(size, 0), b = input(size, 1), out = g_scratch->file("join.mp4");
    if (!haveInputs(state, a, b)) return;
    const std::string list = g_scratch->file("list.txt");
    if (FILE* f = fopen(list.c_str(), "w")) {
        fprintf(f, "file '%s'\nfile '%s'\n", a.c_str(), b.c_str());
        fclose(f);
    }
    // From the middle of a to the middle of b: half of each.
    const int halfMs = inputMs() / 2;
    const char* paths[] = {a.c_str(), b.c_str()};
    const int offsets[] = {0, 1000 / kRate};
    timeJob(
        state, name, ours, out,
        [&] { return create_clip(2, paths, offsets, halfMs, halfMs, out.c_str(), nullptr) == 0; },
        [&](const std::string& limit) {
            return "-threads 1 -ss " + std::to_string(halfMs / 1000.0) + " -f concat -safe 0 -i '" + list + "' -t " +
                   std::to_string(2 * halfMs / 1000.0 + 0.02) + " " + encoderArgs(size.w) + limit + "'" + out + "'";
        });
}

} // namespace

int main(int argc, char** argv) {
    fw_bench::Scratch scratch;
    if (!scratch.ok()) return 1;
    g_scratch = &scratch;
    using Job = void (*)(benchmark::State&, const Size&, bool, const std::string&);
    const std::pair<const char*, Job> jobs[] = {{"SubClip", BM_SubClip}, {"JoinClip", BM_JoinClip}};
    for (const auto& job : jobs)
        for (const Size& s : kSizes)
            for (bool ours : {true, false}) {
                std::string name = std::string(job.first) + (ours ? "_Ours/" : "_Ffmpeg/") + s.name();
                Job fn = job.second;
                benchmark::RegisterBenchmark(
                    ("BM_" + name).c_str(), [&s, ours, name, fn](benchmark::State& st) { fn(st, s, ours, name); })
                    ->Iterations(fw_bench::iterations())
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nCPU ms per written picture, means of this run:\n");
    printf("  %-20s %9s %9s %7s\n", "job", "ours", "ffmpeg", "ff/ours");
    for (const auto& job : jobs)
        for (const Size& s : kSizes) {
            auto ours = g_perPicture.find(std::string(job.first) + "_Ours/" + s.name());
            auto peer = g_perPicture.find(std::string(job.first) + "_Ffmpeg/" + s.name());
            if (ours == g_perPicture.end() || peer == g_perPicture.end()) continue;
            printf("  %-20s %9.3f %9.3f %7.2f\n", (std::string(job.first) + " " + s.name()).c_str(),
                   1000 * ours->second, 1000 * peer->second, peer->second / ours->second);
        }
    printf("(ff/ours above 1: framewell spends less CPU per picture than ffmpeg)\n");
    return 0;
}
