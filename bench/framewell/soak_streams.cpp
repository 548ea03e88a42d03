// Soak: opens, reads and stops streams many times over (a file, a loopback
// network peer, the camera stand-in) and runs many cut jobs, printing the
// resident memory and the open descriptors every so many cycles; both
// should stay flat. Not run by CI: a developer runs it by hand.
//
//   framewell_soak_streams [CYCLES [EVERY]]      (default 10000 and 1000)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framewell/clock.h"
#include "framewell/framewell.h"
#include "fw_bench_support.h"
#include "platform/camtrove/camtrove.h"

namespace {

// Passed as the log callback to the stream and clip calls; it prints nothing, so the output holds
// only the table.
int quiet(int, const char*) {
    return 0;
}

// atol skips the spaces after the tag and stops at " kB", so "VmRSS:   12345 kB" gives 12345.
// Gives -1 when the file cannot be opened or has no such line.
long residentKb() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
}

// Entries whose names start with '.' are skipped, which leaves out "." and "..".
int openDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the one opendir holds
}

// Takes up to `want` pictures (polling every millisecond, at most `polls`
// times) and stops the stream. Gives the pictures taken.
int takeFrames(const std::string& uri, int want, int polls) {
    // Gives -1 when the stream cannot be opened; main counts that as a failure, as it does 0.
    StreamData* s = open_stream(uri.c_str(), 160, 120, "", 0, quiet);
    if (!s) return -1;
    int got = 0;
    // The loop ends at want pictures, after polls polls, or at the end marker. With 5000 polls and
    // 1 ms naps, a stream that hands out nothing is given about 5 s.
    for (int i = 0; i < polls && got < want; i++) {
        FrameData* f = get_new_frame(s);
        if (!f) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // A frame whose procPixels is null marks the end of the stream: it is freed but not
        // counted.
        bool end = f->procPixels == nullptr;
        got += !end;
        free_frame_data(&f);
        if (end) break;
    }
    // Each opened stream is freed before returning, whatever the number of pictures taken, so the
    // rows show what open and stop leave behind.
    free_stream_data(&s);
    return got;
}

// Motion JPEG over HTTP as network cameras serve it, a picture every 15 ms
// on every connection until the client goes away.
class MjpegPeer {
public:
    explicit MjpegPeer(std::string jpeg) : jpeg_(std::move(jpeg)) {
        // Ignoring SIGPIPE means a client that leaves while a part is being sent cannot kill the
        // process.
        signal(SIGPIPE, SIG_IGN);
        // The address keeps port 0 from the zero-initialised a, so the kernel picks a free
        // loopback port, which getsockname then reads back.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            abort();
        port_ = ntohs(a.sin_port);
        // The thread starts only after fd_ and port_ are set, since acceptLoop uses fd_.
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~MjpegPeer() {
        // stop_ is set before the shutdown so that accept4, failing once the socket is shut,
        // returns instead of trying again.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void acceptLoop() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            // Each connection gets its own detached thread, so a slow client does not hold up
            // accept.
            std::thread([this, c] { serve(c); }).detach();
        }
    }
    void serve(int c) {
        char buf[4096];
        std::string head;
        // Reads until the blank line that ends the request head. The request itself is not parsed;
        // end of file or an error first closes the connection.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) {
                close(c);
                return;
            }
            head.append(buf, static_cast<size_t>(n));
        }
        std::string out = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
        // At most 2000 parts, one every 15 ms (about 30 s per connection), fewer if stop_ is set
        // or a send falls short.
        for (int i = 0; i < 2000 && !stop_; i++) {
            out += "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg_.size()) +
                   "\r\n\r\n" + jpeg_ + "\r\n";
            // A send that fails or writes fewer bytes than asked ends the connection; that is how
            // a client going away is noticed.
            if (send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
            out.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        close(c);
    }
    std::string jpeg_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Gives an empty string when the file cannot be opened.
std::string readAll(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

struct Phase {
    const char* name;
    // Gives pictures taken, or 1 for a finished cut; a result of 0 or less counts as a failure.
    int (*cycle)(int i);
};

std::string g_dir, g_file, g_network;

int fileCycle(int) {
    // The reader's waits move the fake clock: the file plays as fast as it decodes.
    fw_fake_clock_enable(1765800000000000LL, 1000000, 1);
    int got = takeFrames(g_file, 3, 5000);
    fw_fake_clock_disable();
    return got;
}

int networkCycle(int) {
    return takeFrames(g_network, 1, 5000);
}

int cameraCycle(int) {
    return takeFrames("device:0:Soak", 2, 5000);
}

int cutCycle(int i) {
    std::string out = g_dir + "/cut.mp4";
    // The start moves through 0 to 400 ms in steps of 100 and each cut is 500 ms long, so i = 7
    // cuts 200-700 ms of the 2 s input. The output is removed after each cut, so it never
    // accumulates.
    int r = create_sub_clip(g_file.c_str(), out.c_str(), (i % 5) * 100, (i % 5) * 100 + 500, quiet);
    unlink(out.c_str());
    return r == 0 ? 1 : -1;
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the check below rejects that.
    const int cycles = argc > 1 ? atoi(argv[1]) : 10000;
    const int every = argc > 2 ? atoi(argv[2]) : 1000;
    if (cycles < 1 || every < 1) {
        fprintf(stderr, "usage: %s [CYCLES [EVERY]]\n", argv[0]);
        return 64;
    }
    char templ[] = "/tmp/framewell-soak-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    g_dir = templ;
    g_file = g_dir + "/in.mp4";
    // Makes a 2 s, 160x120 MPEG-4 file at 10 pictures a second (20 pictures) and one JPEG picture
    // for the network peer.
    if (!fw_bench::run(
            fw_bench::ffmpegCmd("-f lavfi -i testsrc2=size=160x120:rate=10 -t 2 -c:v mpeg4 -g 5 '" + g_file + "'")) ||
        !fw_bench::run(
            fw_bench::ffmpegCmd("-f lavfi -i testsrc2=size=160x120 -frames:v 1 -c:v mjpeg '" + g_dir + "/pic.jpg'"))) {
        fprintf(stderr, "could not make the input files with %s\n", FW_FFMPEG);
        return 1;
    }
    // The peer lives until main returns; its destructor stops the accept thread.
    MjpegPeer peer(readAll(g_dir + "/pic.jpg"));
    g_network = "http://127.0.0.1:" + std::to_string(peer.port()) + "/cam.mjpg";
    // The script is reset, then the "Soak" device is added, before the camera phase opens
    // "device:0:Soak".
    ctvScriptReset();
    ctvScriptAddDevice("Soak", 160, 120, 5);

    const Phase phases[] = {{"file", fileCycle}, {"network", networkCycle}, {"camera", cameraCycle}, {"cut", cutCycle}};
    printf("%-8s %8s %10s %12s %8s %9s\n", "source", "cycles", "failures", "resident KB", "fds", "s");
    for (const Phase& p : phases) {
        auto start = std::chrono::steady_clock::now();
        int failures = 0;
        // A baseline row at cycle 0 is printed before any cycle runs, so later rows can be
        // compared with it.
        printf("%-8s %8d %10d %12ld %8d %9.1f\n", p.name, 0, 0, residentKb(), openDescriptors(), 0.0);
        for (int i = 1; i <= cycles; i++) {
            failures += p.cycle(i) <= 0;
            // A row is printed every `every` cycles and after the last one: 2500 cycles with every
            // = 1000 gives rows at 1000, 2000 and 2500.
            if (i % every == 0 || i == cycles) {
                double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                printf("%-8s %8d %10d %12ld %8d %9.1f\n", p.name, i, failures, residentKb(), openDescriptors(), s);
                fflush(stdout);
            }
        }
    }
    // Exits with 1 when the scratch folder could not be removed.
    std::string rm = "rm -rf '" + g_dir + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
