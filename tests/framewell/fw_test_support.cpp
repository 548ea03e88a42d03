/*
 * Support code for the framewell tests: it makes scratch directories, builds sample media with
 * ffmpeg, records the library's log messages and runs small local servers. Sample files are built
 * in one shared suite directory, and each name is built at most once per process. The log callback
 * writes to whichever LogRecorder was constructed last. LoopbackServer gives each accepted
 * connection its own handler thread until stop(). PythonHttpServer starts a child process and
 * reads its port from the first line the child prints.
 */
#include "tests/framewell/fw_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "framewell/internal.h"

namespace fwtest {

// Builds a unique directory under TMPDIR, or under /tmp when TMPDIR is unset or empty. mkdtemp
// fills in the XXXXXX in place, so it needs a writable buffer. Failure aborts the test binary.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/framewell-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    path_ = buf.data();
}

// Unlinks only the entries found directly inside, then removes the directory itself.
TempDir::~TempDir() {
    for (const std::string& name : list())
        unlink(file(name).c_str());
    rmdir(path_.c_str());
}

std::vector<std::string> TempDir::list() const {
    std::vector<std::string> names;
    DIR* d = opendir(path_.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // Sorted so callers get a stable order, whatever order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

bool runFfmpeg(const std::string& args) {
    // Only the binary path is quoted here; args is pasted in unescaped, so callers quote their own
    // file names. -nostdin and the /dev/null redirect keep ffmpeg away from the terminal.
    std::string cmd =
        std::string("'") + FW_FFMPEG + "' -nostdin -hide_banner -loglevel error -y " + args + " </dev/null";
    int r = std::system(cmd.c_str());
    // Success means the shell ran and ffmpeg exited with status 0; a run killed by a signal counts
    // as failure.
    return r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 0;
}

std::string makeVideo(const TempDir& dir, const std::string& name, int width, int height, double rate, double seconds,
                      const std::string& codecArgs) {
    std::string path = dir.file(name);
    std::ostringstream args;
    // testsrc2 makes even sizes only; scale gives odd ones.
    args << "-f lavfi -i testsrc2=size=" << (width + (width & 1)) << "x" << (height + (height & 1)) << ":rate=" << rate
         << " -t " << seconds << " -vf scale=" << width << ":" << height << " -threads 1 " << codecArgs << " '" << path
         << "'";
    return runFfmpeg(args.str()) ? path : std::string();
}

const TempDir& suiteDir() {
    // Function-local static: created on first use, removed at process exit, and shared by every
    // test in the binary.
    static TempDir dir;
    return dir;
}

static std::mutex g_suiteLock;

// Keyed by name alone: a later call with the same name but other parameters gets the first file. A
// failed build is cached as an empty path and is not retried. The lock lets only one thread build
// at a time.
static std::string madeOnce(const std::string& name, const std::function<bool(const std::string&)>& make) {
    static std::map<std::string, std::string> made;
    std::lock_guard<std::mutex> g(g_suiteLock);
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    std::string path = suiteDir().file(name);
    if (!make(path)) path.clear();
    made[name] = path;
    return path;
}

std::string suiteVideo(const std::string& name, int width, int height, double rate, double seconds,
                       const std::string& codecArgs) {
    // The lambda ignores its path argument, because makeVideo derives the same path from
    // suiteDir() and name.
    return madeOnce(name, [&](const std::string&) {
        return !makeVideo(suiteDir(), name, width, height, rate, seconds, codecArgs).empty();
    });
}

std::string suiteFile(const std::string& name, const std::string& ffmpegArgs) {
    return madeOnce(name, [&](const std::string& path) { return runFfmpeg(ffmpegArgs + " '" + path + "'"); });
}

std::string suiteJpeg() {
    std::string path = suiteFile("pic.jpg", "-f lavfi -i testsrc2=size=160x120 -frames:v 1 -c:v mjpeg");
    // Returns the JPEG's bytes, not its path, or an empty string when building it failed.
    return path.empty() ? std::string() : readFile(path);
}

// Only the most recently constructed recorder receives messages.
static LogRecorder* g_recorder = nullptr;
static std::mutex g_recorderLock;

LogRecorder::LogRecorder() {
    std::lock_guard<std::mutex> g(g_recorderLock);
    g_recorder = this;
}

LogRecorder::~LogRecorder() {
    std::lock_guard<std::mutex> g(g_recorderLock);
    // Clears the global only if it still points here, so destroying an older recorder does not
    // detach a newer one.
    if (g_recorder == this) g_recorder = nullptr;
}

// Holds the global lock while appending, so the recorder cannot be destroyed partway through. A
// null text is stored as empty. Returns 7 whether or not a recorder is attached.
int LogRecorder::callback(int level, const char* text) {
    std::lock_guard<std::mutex> g(g_recorderLock);
    if (g_recorder) {
        std::lock_guard<std::mutex> g2(g_recorder->lock_);
        g_recorder->messages_.emplace_back(level, text ? text : "");
    }
    return 7;
}

// Returns a copy, so the search helpers below loop without holding the lock.
std::vector<std::pair<int, std::string>> LogRecorder::messages() const {
    std::lock_guard<std::mutex> g(lock_);
    return messages_;
}

bool LogRecorder::contains(const std::string& text) const {
    for (auto& m : messages())
        if (m.second.find(text) != std::string::npos) return true;
    return false;
}

bool LogRecorder::containsAt(int level, const std::string& text) const {
    for (auto& m : messages())
        if (m.first == level && m.second.find(text) != std::string::npos) return true;
    return false;
}

std::string LogRecorder::all() const {
    std::string s;
    for (auto& m : messages())
        s += std::to_string(m.first) + ": " + m.second + "\n";
    return s;
}

void LogRecorder::clear() {
    std::lock_guard<std::mutex> g(lock_);
    messages_.clear();
}

bool probeVideo(const std::string& path, Probe* out) {
    // Reads through the library's own input layer. Times are stored in seconds, with -1 for a
    // picture that has no timestamp; the loop stops once next_picture returns anything other than
    // 1.
    InputData* in = alloc_input_data(path.c_str(), nullptr, 0, nullptr);
    if (!in) return false;
    out->width = in->width;
    out->height = in->height;
    out->pixelFormat = in->pixelFormat;
    out->times.clear();
    while (fw_input_next_picture(in) == 1) {
        int64_t us = fw_input_picture_time_us(in);
        out->times.push_back(us == AV_NOPTS_VALUE ? -1.0 : us / 1e6);
    }
    free_input_data(&in);
    return true;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    // Ignoring SIGPIPE for the whole process keeps writes to a closed peer from killing the test.
    signal(SIGPIPE, SIG_IGN);
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back the chosen port.
    a.sin_port = 0;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 8) != 0)
        abort();
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
}

// Loops until accept fails with anything other than EINTR, which stop() causes by shutting down
// and closing the listening socket. A connection accepted after stopping is closed without being
// served.
void LoopbackServer::acceptLoop() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop_.load()) {
            close(fd);
            return;
        }
        // index numbers connections from 0 in accept order. The handler also gets stop_ so it can
        // check for shutdown.
        int index = connections_.fetch_add(1);
        std::lock_guard<std::mutex> g(lock_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd, index] { handler_(fd, index, stop_); });
    }
}

void LoopbackServer::stop() {
    // exchange makes stop() run only once, so the destructor does nothing after an explicit stop.
    if (stop_.exchange(true)) return;
    shutdown(listenFd_, SHUT_RDWR);
    close(listenFd_);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Shutting down the client sockets first wakes handlers blocked in read, so the joins can
        // finish. The descriptors are closed only after every worker has joined.
        for (int fd : fds_)
            shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        t.join();
    std::lock_guard<std::mutex> g(lock_);
    for (int fd : fds_)
        close(fd);
    fds_.clear();
}

PythonHttpServer::PythonHttpServer(const std::string& folder) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_t pid = fork();
    // In the child, stdout goes to the pipe and stderr to /dev/null. -u makes the banner line
    // arrive unbuffered. The child exits with 127 if exec fails.
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return;
    }
    pid_ = pid;
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    std::string line;
    char c;
    // Reads one byte at a time up to the first newline, so nothing past the banner is taken. port_
    // keeps its default if the line lacks " port ".
    while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
        line += c;
    close(out[0]);
    size_t at = line.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
}

PythonHttpServer::~PythonHttpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

// Reads byte by byte so that nothing after the blank line is consumed. Returns false on EOF, on a
// read error, or when 64 KiB arrive without the terminator.
bool readRequestHead(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
    }
    return false;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL avoids SIGPIPE on each call, and a partial send resumes from where it
        // stopped.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // A missing file gives an empty string.
    s << f.rdbuf();
    return s.str();
}

// Arms injection for the given step, cast to FwFaultStep, with AVERROR(EIO) as the error. The
// destructor calls the injector again with FW_FAULT_STEPS and zeros.
Fault::Fault(int step, int after) {
    fw_fault_inject(static_cast<FwFaultStep>(step), after, AVERROR(EIO));
}

Fault::~Fault() {
    fw_fault_inject(FW_FAULT_STEPS, 0, 0);
}

} // namespace fwtest
