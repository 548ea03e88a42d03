/*
 * Builds and inspects test fixtures with the standard library and POSIX calls. writeFile and
 * readFile move whole files as raw bytes. makeBundle uses writeFile to lay out a bundle with fixed
 * modes and links, and snapshot turns any tree into a sorted map of path to type, mode and
 * content, so two trees compare with ==. StderrCapture swaps descriptor 2 for a file between its
 * constructor and destructor, and startChild, waitChild and reapChildren spawn children and
 * collect their statuses.
 */
#include "tests/updater/support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace updater_test {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing parent folders first. The stream closes at the end of the inner block, so the
// content is flushed before chmod sets the final mode, which the umask does not change.
void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    chmod(path.c_str(), mode);
}

namespace {

std::string octal(mode_t mode) {
    char text[8];
    // Keeps the permission, setuid, setgid and sticky bits and prints four octal digits, e.g. 0755
    // as "0755".
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

void walk(const fs::path& root, const fs::path& relative, Tree& tree) {
    fs::path full = root / relative;
    struct stat st;
    // lstat, not stat, so links are recorded and never followed. A path that cannot be examined is
    // left out, which makes a missing root an empty tree.
    if (lstat(full.c_str(), &st) != 0) return;
    // The root itself is keyed ".". The map orders its keys, so the order directory_iterator
    // yields entries in does not matter.
    std::string key = relative.empty() ? "." : relative.string();
    if (S_ISLNK(st.st_mode)) {
        tree[key] = "l " + fs::read_symlink(full).string();
    } else if (S_ISDIR(st.st_mode)) {
        tree[key] = "d " + octal(st.st_mode);
        for (const auto& entry : fs::directory_iterator(full))
            walk(root, relative / entry.path().filename(), tree);
    } else {
        tree[key] = "f " + octal(st.st_mode) + " " + readFile(full.string());
    }
}

} // namespace

Tree snapshot(const std::string& root) {
    Tree tree;
    walk(root, fs::path(), tree);
    return tree;
}

void makeBundle(const std::string& path, int version, const std::string& developer) {
    const std::string v = std::to_string(version);
    const fs::path c = fs::path(path) / "Contents";
    writeFile((c / "Info.plist").string(), "<plist><string>" + v + ".0</string></plist>\n");
    writeFile((c / "MacOS" / "Halvex Video").string(), "#!/bin/sh\necho version " + v + "\n", 0755);
    writeFile((c / "Resources" / "notes.txt").string(), "read only " + v + "\n", 0444);
    const fs::path lib = c / "Frameworks" / "Codec.framework";
    writeFile((lib / "Versions" / "A" / "Codec").string(), "codec " + v + "\n", 0755);
    // The links are relative, so the bundle still resolves after it is moved or copied. Codec
    // reaches Versions/A/Codec through Current, and dangling points at nothing.
    fs::create_directory_symlink("A", lib / "Versions" / "Current");
    fs::create_symlink("Versions/Current/Codec", lib / "Codec");
    fs::create_symlink("../Missing/Plugin", c / "Resources" / "dangling");
    writeFile((c / "_CodeSignature" / "CodeResources").string(),
              developer.empty() ? "tampered\n" : "signed " + developer + "\n");
    // Folder modes fixed here, whatever the umask.
    chmod(path.c_str(), 0755);
    // is_directory follows links, so the is_symlink test keeps the Versions/Current link to a
    // folder out. recursive_directory_iterator does not descend through it either.
    for (const auto& entry : fs::recursive_directory_iterator(path))
        if (entry.is_directory() && !entry.is_symlink()) chmod(entry.path().c_str(), 0755);
    // Set after the loop, which would otherwise put Resources back to 0755. Its files were all
    // written before it became read-only.
    chmod((c / "Resources").c_str(), 0555);
}

StderrCapture::StderrCapture(std::string path) : path_(std::move(path)) {
    // Output buffered so far goes to the old destination before descriptor 2 is switched.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    // O_APPEND keeps writes from this process, and from any child sharing the descriptor, at the
    // end of the file. After dup2 the extra descriptor is closed.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture() {
    // Flushes what is buffered into the capture file, then puts the saved descriptor back on 2.
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
}

std::string StderrCapture::text() const {
    return readFile(path_);
}

bool isUuid(const std::string& text) {
    // X is an upper-case hex digit, 4 the version digit and V one of 8, 9, A or B. For example, a
    // lower-case a in any X place fails.
    const std::string pattern = "XXXXXXXX-XXXX-4XXX-VXXX-XXXXXXXXXXXX";
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (pattern[i] == 'X' && !hex) return false;
        if (pattern[i] == 'V' && std::string("89AB").find(c) == std::string::npos) return false;
        if ((pattern[i] == '-' || pattern[i] == '4') && c != pattern[i]) return false;
    }
    return true;
}

void reapChildren() {
    for (;;) {
        // Blocks for any child. The loop ends only when waitpid fails for a reason other than an
        // interrupt, as it does once no children are left.
        pid_t pid = waitpid(-1, nullptr, 0);
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) return;
    }
}

pid_t startChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& stderrPath) {
    // argv[0] is the program path itself. The pointers stay valid as long as the strings passed
    // in, which outlive the spawn call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // stdin always reads /dev/null, so a child never waits on the terminal. stderr is reopened
    // only when a path is given; otherwise it is inherited.
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path. envp holds only the given
    // strings and nothing of this process's environment.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child killed by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace updater_test
