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
// clock with the reader's waits advancing it, so the file plays as fast as
// it decodes; the caller polls get_new_frame as an application does.
// Pairs: BM_Delivery_Ours/<w>x<h> and BM_Delivery_Ffmpeg/<w>x<h>; see
// fw_bench_support.h for how each side is timed. BM_Delivery_Floor/<w>x<h>
// is the floor under ours: the same decoder and the same three conversions
// in this process on one thread, each picture converted as it is decoded,
// with no queue, no reader thread and no hand-over.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "framewell/clock.h"
#include "framewell/framewell.h"
#include "framewell/internal.h"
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
    return g_scratch->input("in_" + s.name() + "_" + std::to_string(pictures) + "_" + std::to_string(kRate) + "fps.mp4",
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

// The floor: what delivering every picture of the file costs without the
// queue. Pictures go through the conversions get_new_frame uses, into RGB
// pictures allocated and freed as a frame record's are; the first picture is
// skipped, as the stream skips it. Gives the pictures converted, -1 when
// the file could not be opened.
int convertAll(const Size& size, const std::string& path) {
    InputData* in = alloc_input_data(path.c_str(), nullptr, -1, quiet);
    if (!in) return -1;
    int frames = -1;
    OutputData* view = nullptr;
    ConversionData* conversion = nullptr;
    SwsContext *procScaler = nullptr, *viewScaler = nullptr;
    const int vw = size.vw, vh = size.vh, pw = size.pw, ph = size.ph; // as the stream fits them
    view = alloc_output_data(nullptr, vw, vh, quiet);
    if (view) conversion = alloc_conversion_data(in->width, in->height, in->pixelFormat, view);
    if (conversion) {
        int encoderFormat = fw_output_pixel_format(view);
        procScaler = fw_scaler_new(vw, vh, encoderFormat, pw, ph, AV_PIX_FMT_RGB24);
        viewScaler = fw_scaler_new(vw, vh, encoderFormat, vw, vh, AV_PIX_FMT_RGB24);
    }
    if (procScaler && viewScaler) {
        auto toRgb = [](SwsContext* scaler, const AVFrame* picture, int w, int h) {
            uint8_t* pixels = static_cast<uint8_t*>(malloc((size_t)w * h * 3 + 64));
            uint8_t* dst[4] = {pixels, nullptr, nullptr, nullptr};
            int stride[4] = {w * 3, 0, 0, 0};
            sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, dst, stride);
            benchmark::DoNotOptimize(pixels[0]);
            free(pixels);
        };
        frames = 0;
        bool first = true;
        while (fw_input_next_picture(in) > 0) {
            if (first) {
                first = false;
                continue;
            }
            AVFrame* picture = fw_convert(conversion, in->frame);
            if (!picture) break;
            toRgb(procScaler, picture, pw, ph);
            if (vw != pw || vh != ph) toRgb(viewScaler, picture, vw, vh);
            frames++;
        }
    }
    sws_freeContext(viewScaler);
    sws_freeContext(procScaler);
    free_conversion_data(&conversion);
    free_output_data(&view);
    free_input_data(&in);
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

enum class Side { Ours, Floor, Ffmpeg };
const Side kSides[] = {Side::Ours, Side::Floor, Side::Ffmpeg};

const char* sideName(Side side) {
    return side == Side::Ours ? "Ours" : side == Side::Floor ? "Floor" : "Ffmpeg";
}

void BM_Delivery(benchmark::State& state, const Size& size, Side side) {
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
        if (side != Side::Ffmpeg) {
            double c0 = fw_bench::processCpu();
            n = side == Side::Ours ? deliverAll(in) : convertAll(size, in);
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
    g_perPicture[std::string(sideName(side)) + "/" + size.name()] = total / iterations;
}

} // namespace

int main(int argc, char** argv) {
    fw_bench::Scratch scratch;
    if (!scratch.ok()) return 1;
    g_scratch = &scratch;
    for (const Size& s : kSizes)
        for (Side side : kSides)
            benchmark::RegisterBenchmark((std::string("BM_Delivery_") + sideName(side) + "/" + s.name()).c_str(),
                                         [&s, side](benchmark::State& st) { BM_Delivery(st, s, side); })
                ->Iterations(fw_bench::iterations())
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nCPU ms per delivered picture (processing 320x240 box, view 640x480 box), means of this run:\n");
    printf("  %-10s %9s %9s %9s %8s %11s\n", "input", "ours", "floor", "ffmpeg", "ff/ours", "floor/ours");
    for (const Size& s : kSizes) {
        auto ms = [&](const char* side) {
            auto it = g_perPicture.find(std::string(side) + "/" + s.name());
            return it == g_perPicture.end() ? 0.0 : 1000 * it->second;
        };
        double ours = ms("Ours"), floor = ms("Floor"), peer = ms("Ffmpeg");
        if (ours <= 0) continue;
        printf("  %-10s %9.3f %9.3f %9.3f %8.2f %11.2f\n", s.name().c_str(), ours, floor, peer, peer / ours,
               floor / ours);
    }
    printf("(ff/ours above 1: framewell spends less CPU per picture than ffmpeg; floor/ours is at most about 1:\n"
           " the floor decodes and converts each picture on one thread, with no queue)\n");
    return 0;
}
