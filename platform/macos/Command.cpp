/*
 * Starts child programs with posix_spawn and an argument vector, never through a shell. runCommand
 * makes two pipes and spawns the child with their ends as its standard input and output. It then
 * feeds input and drains output in one poll loop, and reaps the child with waitpid. launchCommand
 * spawns with standard input from /dev/null and returns at once. Both go through Spawn, which
 * gives each child an empty signal mask, default handlers and only descriptors 0 to 2, while
 * SigpipeBlock covers runCommand's exchange so a failed write reports EPIPE instead of raising
 * SIGPIPE.
 */
#include "platform/macos/Command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/macos/SystemLog.hpp"

// The parent's environment, handed to every child unchanged.
extern char** environ;

namespace macos {

namespace {

// Owns the file actions and attributes for one child; the caller adds its file actions and calls
// start while the object lives, since both are destroyed with it.
class Spawn {
public:
    Spawn() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        // Children start with no blocked signals and default handlers, whatever this
        // thread has blocked or the process ignores.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    // A copy would destroy the same spawn objects twice.
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }

    // Returns the child's id, or -1 after logging why it could not start.
    pid_t start(const std::string& program, const std::vector<std::string>& arguments) {
        // Appended after the caller's dup2 actions, which run in order, so the pipe descriptors
        // are duplicated onto 0 and 1 before every descriptor from 3 up is closed.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        // argv must end with a null pointer; its strings point into program and arguments, which
        // outlive the call.
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns its error number instead of setting errno, so rc is what goes to
        // strerror.
        int rc = posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ);
        if (rc != 0) {
            systemLog("Could not start " + program + ": " + std::strerror(rc));
            return -1;
        }
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Resets fd to -1, so a second call, as in the cleanup at the end of runCommand, does nothing.
void closeIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Writing to a child that stopped reading must not kill us with SIGPIPE: block it
// on this thread while feeding the child, and drop any that came meanwhile.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
    }
    ~SigpipeBlock() {
        sigset_t pipeOnly, pending;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        // Only a SIGPIPE this block caused is consumed: if SIGPIPE was already blocked, a pending
        // one is left for the code that blocked it. The zero timeout makes sigtimedwait take it
        // without waiting.
        if (!sigismember(&previous_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            timespec zero{0, 0};
            sigtimedwait(&pipeOnly, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t previous_;
};

} // namespace

std::optional<std::string> runCommand(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& workingFolder, const std::string& standardInput) {
    // Index 0 reads and 1 writes: the child gets in[0] and out[1], the parent keeps in[1] and
    // out[0]. O_CLOEXEC keeps the parent's ends out of the child, and dup2 clears the flag only on
    // the new descriptors 0 and 1.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        systemLog("Could not start " + program + ": " + std::strerror(errno));
        closeIfOpen(in[0]);
        closeIfOpen(in[1]);
        return std::nullopt;
    }

    // Blocked before the child starts and restored when the function returns, after the last
    // write.
    SigpipeBlock sigpipeBlock;
    pid_t pid;
    {
        // Scoped so the file actions and attributes are destroyed as soon as the child has
        // started.
        Spawn spawn;
        posix_spawn_file_actions_adddup2(spawn.actions(), in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(spawn.actions(), out[1], STDOUT_FILENO);
        if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(spawn.actions(), workingFolder.c_str());
        pid = spawn.start(program, arguments);
    }
    // The child's ends must be closed here, or out[0] would never reach end of file while this
    // process still held a write end.
    closeIfOpen(in[0]);
    closeIfOpen(out[1]);
    if (pid < 0) {
        closeIfOpen(in[1]);
        closeIfOpen(out[0]);
        return std::nullopt;
    }

    // Feed standard input and drain standard output together, so neither side can
    // block the other on a full pipe.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    // With in[1] nonblocking, a write takes only what the pipe has room for, so a large input
    // never stalls the loop while output waits.
    size_t written = 0;
    // Empty input: the child sees end of file at once.
    if (standardInput.empty()) closeIfOpen(in[1]);
    std::string output;
    char buffer[1 << 16];
    // Ends only when standard output reaches end of file or fails, that is after every holder of
    // its write end has closed it; poll with -1 has no timeout.
    while (out[0] >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {out[0], POLLIN, 0};
        if (in[1] >= 0) fds[count++] = {in[1], POLLOUT, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // POLLERR or POLLHUP means the child closed its end; the write then fails with EPIPE,
        // SIGPIPE being blocked, and in[1] is closed.
        if (in[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in[1], standardInput.data() + written, standardInput.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // EAGAIN and EINTR retry on the next poll; any other error or a finished input closes
            // in[1], which the child reads as end of file.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == standardInput.size()) closeIfOpen(in[1]);
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of file or a real read error ends the loop.
                closeIfOpen(out[0]);
            }
        }
    }
    // Does nothing when the loop closed both; needed when poll failed with an error other than
    // EINTR.
    closeIfOpen(in[1]);
    closeIfOpen(out[0]);

    int status = 0;
    // Retried on EINTR; any other waitpid error gives no result.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // A death by signal or a nonzero exit status discards the collected output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// Standard output and error stay those of this process; the child is not waited for.
bool launchCommand(const std::string& program, const std::vector<std::string>& arguments) {
    Spawn spawn;
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    return spawn.start(program, arguments) >= 0;
}

} // namespace macos
