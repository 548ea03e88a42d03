// Shared helpers for framewell's tests: temporary folders, test video made
// with the ffmpeg program, a log recorder and a loopback HTTP server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fwtest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> list() const; // file names, sorted

private:
    std::string path_;
};

// Runs the ffmpeg program quietly with the given arguments (after
// "-hide_banner -loglevel error -y"); true when it exits with 0.
bool runFfmpeg(const std::string& args);

// testsrc2 video: size, rate, seconds, codec and pixel format options as
// ffmpeg arguments (e.g. "-c:v mpeg4 -pix_fmt yuv420p"). Returns the path.
std::string makeVideo(const TempDir& dir, const std::string& name, int width, int height, double rate, double seconds,
                      const std::string& codecArgs);

// Media shared by every test of a test program: each file is made on first
// use into one folder that lasts until the program ends, so a suite makes
// its media once. Empty when ffmpeg failed.
const TempDir& suiteDir();
std::string suiteVideo(const std::string& name, int width, int height, double rate, double seconds,
                       const std::string& codecArgs);
// Any file made by ffmpeg: args are given the output path at the end.
std::string suiteFile(const std::string& name, const std::string& ffmpegArgs);
// One 160x120 JPEG picture (its bytes).
std::string suiteJpeg();

// Collects every message the library logs. Log callbacks are plain
// functions, so one recorder is current at a time.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    static int callback(int level, const char* text);
    std::vector<std::pair<int, std::string>> messages() const;
    bool contains(const std::string& text) const;
    bool containsAt(int level, const std::string& text) const;
    std::string all() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<std::pair<int, std::string>> messages_;
};

// Frame times in seconds and picture sizes of a video file, read with
// framewell's own input functions.
struct Probe {
    int width = 0, height = 0, pixelFormat = -1;
    std::vector<double> times;
};
bool probeVideo(const std::string& path, Probe* out);

// A loopback TCP server on 127.0.0.1 with an ephemeral port. Each accepted
// connection is handed to the handler on its own thread; stop() closes the
// listener and every connection and joins the threads.
class LoopbackServer {
public:
    using Handler = std::function<void(int fd, int connectionIndex, const std::atomic<bool>& stop)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    void stop();

private:
    void acceptLoop();
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptThread_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
};

// Python's http.server serving a folder on 127.0.0.1 with an ephemeral
// port, as a plain web server serves finished files. port() is 0 when
// python3 could not be started; the server is stopped on destruction.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::string& folder);
    ~PythonHttpServer();
    PythonHttpServer(const PythonHttpServer&) = delete;
    PythonHttpServer& operator=(const PythonHttpServer&) = delete;
    int port() const { return port_; }

private:
    int pid_ = -1;
    int port_ = 0;
};

// Makes one step of the clip writer's fault seam (an FwFaultStep) fail with
// an input/output error once `after` calls went ahead, for the object's life.
class Fault {
public:
    Fault(int step, int after);
    ~Fault();
    Fault(const Fault&) = delete;
    Fault& operator=(const Fault&) = delete;
};

// Reads an HTTP request head from fd (up to the blank line); false on EOF.
bool readRequestHead(int fd);
// Writes all bytes; false when the peer went away.
bool writeAll(int fd, const void* data, size_t size);
// Reads a whole file.
std::string readFile(const std::string& path);

} // namespace fwtest
