// Runs a piece of a test in a forked child, so a node that crashes, trips a sanitizer or runs
// away ends only the child. The child says what it found as text; the parent tells a clean end
// from a finding, a signal, a sanitizer report or a time-out, and where in the child it happened.
#ifndef HVX_TESTS_PLUGINS_PALLIDEX_CHILD_RUN_HPP
#define HVX_TESTS_PLUGINS_PALLIDEX_CHILD_RUN_HPP

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "tests/TimeScale.hpp"

namespace node_test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

class ChildRun {
public:
    ChildRun() {
        void* p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        page_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~ChildRun() {
        if (page_) munmap(page_, kPage);
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // In the child: names the step it is at, for the parent's account of a crash.
    void at(const std::string& step) {
        if (!page_) return;
        const size_t n = step.size() < kPage - 1 ? step.size() : kPage - 1;
        std::memcpy(page_, step.data(), n);
        page_[n] = 0;
    }

    struct Result {
        bool crashed;     // a signal, a sanitizer's report, a time-out or an exception
        std::string text; // what f found, or how the child ended and the step it was at
    };

    // Runs f (returning "" or its findings) in a child, which a time-out ends after `seconds` on a
    // plain build (scaled for the variant and the machine).
    template <class F>
    Result run(F f, unsigned seconds = 20) {
        int fds[2];
        const unsigned limit = hvx_test::scaledSeconds(seconds);
        if (pipe(fds) != 0) return {true, "pipe failed"};
        at("start");
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = fork();
        if (pid < 0) return {true, "fork failed"};
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 2);
            alarm(limit);
            if (!kUnderAddressSanitizer) {
                const rlimit memory = {rlim_t(1) << 30, rlim_t(1) << 30};
                setrlimit(RLIMIT_AS, &memory);
            }
            std::string finding;
            int code = kFinding;
            try {
                finding = f();
            } catch (const std::exception& e) {
                finding = std::string("exception: ") + e.what();
                code = kException;
            }
            if (!finding.empty()) (void)!write(2, finding.data(), finding.size());
            _exit(finding.empty() ? 0 : code);
        }
        close(fds[1]);
        std::string output;
        char buf[4096];
        ssize_t got;
        while ((got = read(fds[0], buf, sizeof buf)) > 0)
            output.append(buf, size_t(got));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string where = std::string(" at ") + (page_ ? page_ : "?");
        if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            const std::string how =
                sig == SIGALRM ? "time-out after " + std::to_string(limit) + " s" : "signal " + std::to_string(sig);
            return {true, how + where};
        }
        const int code = WEXITSTATUS(status);
        if (code == 0) return {false, ""};
        if (code == kFinding) return {false, output};
        if (code == kException) return {true, output + where};
        return {true, "exit " + std::to_string(code) + where + ": " + sanitizerLine(output)};
    }

    // Runs job(i) (returning "" or findings, one a line) for each i below count, a batch of jobs
    // per child, as forking is costly under the sanitizers. A batch that ends its child runs again
    // one job per child; past a few such batches a crashed batch counts once, so a crash that
    // every job causes does not cost a child per job. Without AddressSanitizer a job's findings
    // come from a child of its own, as a fault of an earlier job in the batch may have corrupted
    // memory unseen. note(i, line) receives each finding.
    template <class Job, class Note>
    void runAll(size_t count, Job job, Note note, size_t batch = 16, size_t singled = 4) {
        auto alone = [&](size_t i) {
            std::istringstream lines(run([&] { return job(i); }).text);
            std::string line;
            while (std::getline(lines, line))
                note(i, line);
        };
        size_t crashed = 0;
        for (size_t first = 0; first < count; first += batch) {
            const size_t end = std::min(count, first + batch);
            const Result r = run([&] {
                std::string all;
                for (size_t i = first; i < end; ++i) {
                    std::istringstream lines(job(i));
                    std::string line;
                    while (std::getline(lines, line))
                        all += std::to_string(i) + "\t" + line + "\n";
                }
                return all;
            });
            if (!r.crashed) {
                std::istringstream lines(r.text);
                std::string line;
                size_t last = count;
                while (std::getline(lines, line)) {
                    const size_t tab = line.find('\t');
                    if (tab == std::string::npos || tab == 0 || line.find_first_not_of("0123456789") != tab) continue;
                    const size_t i = std::stoul(line.substr(0, tab));
                    if (kUnderAddressSanitizer)
                        note(i, line.substr(tab + 1));
                    else if (i != last)
                        alone(i);
                    last = i;
                }
            } else if (++crashed > singled) {
                note(first, "the batch of " + std::to_string(end - first) + " from here ended: " + r.text);
            } else {
                for (size_t i = first; i < end; ++i)
                    alone(i);
            }
        }
    }

private:
    static constexpr size_t kPage = 4096;
    static constexpr int kFinding = 3, kException = 4;

    // The line of a sanitizer's report that names the fault.
    static std::string sanitizerLine(const std::string& output) {
        std::istringstream in(output);
        std::string line;
        while (std::getline(in, line))
            if (line.find("ERROR:") != std::string::npos || line.find("runtime error") != std::string::npos)
                return line;
        return output.substr(0, 200);
    }

    char* page_ = nullptr;
};

} // namespace node_test

#endif
