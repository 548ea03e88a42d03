// Shared by the framewell benchmarks: the input files, running the ffmpeg
// program and reading the CPU time of this process and of its finished
// children.
//
// Every comparison is a pair of benchmarks, BM_<job>_Ours/<size> and
// BM_<job>_Ffmpeg/<size>, whose manual time is CPU time per picture. The
// ffmpeg program spends 0.2-0.8 s of CPU starting up, varying from run to
// run, so its runs are long (2,400 pictures), a one-picture run of the same
// command is subtracted from each, and it is credited with the pictures it
// reports. Ours is charged its whole run, start-up included (a few
// milliseconds), which can only understate our side.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace fw_bench {

// A smoke run (HVX_BENCH_SMOKE set) only checks that the programs run.
inline bool smoke() {
    return std::getenv("HVX_BENCH_SMOKE") != nullptr;
}

// Pictures in each input file; FW_BENCH_PICTURES gives another count, and a
// smoke run uses two seconds of them (the cut starts at 1 s).
inline int picturesPerInput() {
    const char* v = std::getenv("FW_BENCH_PICTURES");
    int n = v ? std::atoi(v) : 0;
    if (n > 1) return n;
    return smoke() ? 60 : 2400;
}

// Runs of each benchmark.
inline int iterations() {
    return smoke() ? 1 : 3;
}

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

// A scratch folder for the run, removed at exit. The inputs go there too,
// unless FW_BENCH_INPUTS names a folder that keeps them from run to run
// (the 2,400-picture files take ffmpeg a while to make).
class Scratch {
public:
    Scratch() {
        char templ[] = "/tmp/framewell-bench-XXXXXX";
        if (mkdtemp(templ)) dir_ = templ;
        const char* kept = std::getenv("FW_BENCH_INPUTS");
        inputs_ = kept && *kept ? kept : dir_;
    }
    ~Scratch() {
        if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
    }
    bool ok() const { return !dir_.empty(); }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    // The file made by ffmpeg with the given arguments before the output,
    // made on first use (a filtered run makes only what it needs) unless a
    // kept one is there; a file is only ever seen whole.
    std::string input(const std::string& name, const std::string& args) {
        const std::string path = inputs_ + "/" + name;
        auto it = made_.find(name);
        if (it != made_.end()) return it->second ? path : std::string();
        struct stat st;
        bool ok = stat(path.c_str(), &st) == 0 && st.st_size > 0;
        if (!ok) {
            const std::string part = path + ".part" + std::to_string(getpid()) + ".mp4";
            ok = run(ffmpegCmd(args + " '" + part + "'")) && std::rename(part.c_str(), path.c_str()) == 0;
        }
        made_[name] = ok;
        return ok ? path : std::string();
    }

private:
    std::string dir_, inputs_;
    std::map<std::string, bool> made_;
};

// One run of the ffmpeg program: the pictures it reports (the last "frame="
// of its progress report, -1 when it failed) and its CPU seconds.
struct PeerRun {
    long pictures = -1;
    double cpu = 0;
};

inline PeerRun runFfmpeg(const std::string& args, const std::string& progressPath) {
    PeerRun r;
    std::remove(progressPath.c_str());
    double c0 = childrenCpu();
    bool ok = run(ffmpegCmd("-progress '" + progressPath + "' " + args));
    r.cpu = childrenCpu() - c0;
    if (!ok) return r;
    std::ifstream progress(progressPath);
    std::string line;
    while (std::getline(progress, line))
        if (line.compare(0, 6, "frame=") == 0) r.pictures = std::atol(line.c_str() + 6);
    return r;
}

// CPU seconds per picture of the ffmpeg command that command(limit) builds,
// where limit is put before every output: the whole run less a run with
// limit "-frames:v 1 ", over the difference of the pictures each reports.
// Gives -1 when a run failed or reported no extra pictures.
inline double ffmpegPerPicture(const std::function<std::string(const std::string& limit)>& command,
                               const std::string& progressPath, long* pictures) {
    PeerRun one = runFfmpeg(command("-frames:v 1 "), progressPath);
    PeerRun all = runFfmpeg(command(""), progressPath);
    *pictures = all.pictures;
    if (one.pictures < 0 || all.pictures <= one.pictures) return -1;
    return (all.cpu - one.cpu) / static_cast<double>(all.pictures - one.pictures);
}

// Every benchmark of a pair reports the same counters on every path, so
// that the CSV and JSON outputs hold both sides whatever the order.
inline void report(benchmark::State& state, double pictures, double cpuPerPicture) {
    state.counters["pictures"] = pictures;
    state.counters["ms_cpu_per_picture"] = 1000.0 * cpuPerPicture;
}

} // namespace fw_bench
