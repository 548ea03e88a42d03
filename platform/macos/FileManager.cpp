/*
 * Implements FileManager with POSIX calls on the path itself, using lstat so links are never
 * followed when removing, copying or syncing. Recursive helpers in the anonymous namespace walk
 * the trees. They report the first failure as an errno value in code and, for copy and sync, the
 * failing path in where; the public methods turn that into an Error through fail. Every helper
 * stops at its first failure, leaving what it already removed, copied or synced. joinPath stands
 * apart from the class and is not used by the helpers.
 */
#include "platform/macos/FileManager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace macos {

namespace {

// Installed files are writable by their owner only and never set an id on exec.
constexpr mode_t kCopiedBits = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// Always returns false, so callers can write return fail(...); a null error drops the details. The
// description is what, a colon and strerror's text for code.
bool fail(Error* error, int code, const std::string& what) {
    if (error) {
        error->code = code;
        error->localizedDescription = what + ": " + std::strerror(code);
    }
    return false;
}

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// Appends to names without clearing them, skipping "." and ".."; the order is readdir's. errno is
// zeroed first because readdir returns null both at the end and on error, and only an error sets
// errno.
bool listFolder(const std::string& path, std::vector<std::string>& names, int& code) {
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        code = errno;
        return false;
    }
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    code = errno;
    closedir(dir);
    return code == 0;
}

// Depth first: a folder's entries are removed before rmdir on the folder itself. lstat makes a
// link be unlinked, never its target.
bool removeTree(const std::string& path, int& code) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        code = errno;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        // A read-only folder (bundles may hold some) must still be emptied.
        if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
        std::vector<std::string> names;
        if (!listFolder(path, names, code)) return false;
        for (const auto& name : names)
            if (!removeTree(path + "/" + name, code)) return false;
        if (rmdir(path.c_str()) != 0) {
            code = errno;
            return false;
        }
        return true;
    }
    // Anything that is not a folder, links included, is unlinked.
    if (unlink(path.c_str()) != 0) {
        code = errno;
        return false;
    }
    return true;
}

// Copies access and modification times from st; AT_SYMLINK_NOFOLLOW sets a link's own times. A
// failure is ignored, so a copy with other times still succeeds.
void keepTimes(const std::string& path, const struct stat& st) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Expects st from lstat of source, showing a regular file. where names the path whose call failed,
// for the caller's message.
bool copyFile(const std::string& source, const std::string& destination, const struct stat& st, int& code,
              std::string& where) {
    int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        code = errno;
        where = source;
        return false;
    }
    // O_EXCL makes an existing destination fail with EEXIST; 0600 keeps the file private until
    // fchmod sets the final bits after the contents are written.
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        code = errno;
        where = destination;
        close(in);
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            code = errno;
            where = source;
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take less than asked, so the chunk is written until done reaches n; EINTR
        // retries the same write.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                code = errno;
                where = destination;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // Example: mode 04775 masked with kCopiedBits (0755) gives 0755, dropping setuid and group
    // write.
    if (ok && fchmod(out, st.st_mode & kCopiedBits) != 0) {
        code = errno;
        where = destination;
        ok = false;
    }
    // close can report a deferred write error, so its result counts, but only when no earlier
    // error is already recorded.
    if (close(out) != 0 && ok) {
        code = errno;
        where = destination;
        ok = false;
    }
    close(in);
    // Times are set last, after the final write and the close, so nothing later moves the
    // modification time.
    if (ok) keepTimes(destination, st);
    return ok;
}

bool copyTree(const std::string& source, const std::string& destination, int& code, std::string& where) {
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) {
        code = errno;
        where = source;
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link's st_size is its target's length; the extra byte catches a link that changed
        // since lstat, since a result filling the buffer may be cut and is reported as EIO.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = readlink(source.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            code = n < 0 ? errno : EIO;
            where = source;
            return false;
        }
        if (symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), destination.c_str()) != 0) {
            code = errno;
            where = destination;
            return false;
        }
        keepTimes(destination, st);
        return true;
    }
    if (S_ISREG(st.st_mode)) return copyFile(source, destination, st, code, where);
    // Devices, pipes and sockets are not copied and give ENOTSUP.
    if (!S_ISDIR(st.st_mode)) {
        code = ENOTSUP;
        where = source;
        return false;
    }
    // 0700 while filling keeps the folder private and writable; mkdir fails with EEXIST when the
    // destination exists.
    if (mkdir(destination.c_str(), 0700) != 0) {
        code = errno;
        where = destination;
        return false;
    }
    std::vector<std::string> names;
    if (!listFolder(source, names, code)) {
        where = source;
        return false;
    }
    for (const auto& name : names)
        if (!copyTree(source + "/" + name, destination + "/" + name, code, where)) return false;
    // Permissions last, so a read-only folder can still be filled.
    if (chmod(destination.c_str(), st.st_mode & kCopiedBits) != 0) {
        code = errno;
        where = destination;
        return false;
    }
    keepTimes(destination, st);
    return true;
}

// Opens only to get a descriptor for fsync; a file without read permission is retried write-only.
bool syncOne(const std::string& path, int& code) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        code = errno;
        return false;
    }
    const bool ok = fsync(fd) == 0;
    if (!ok) code = errno;
    close(fd);
    return ok;
}

// Children before their folder, so the folder's entries name synced items.
bool syncTree(const std::string& path, bool withContents, int& code, std::string& where) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        code = errno;
        where = path;
        return false;
    }
    if (S_ISLNK(st.st_mode)) return true; // its folder holds it
    // Children get withContents true, so the whole tree below is synced; with withContents false
    // only path itself is.
    if (S_ISDIR(st.st_mode) && withContents) {
        std::vector<std::string> names;
        if (!listFolder(path, names, code)) {
            where = path;
            return false;
        }
        for (const auto& name : names)
            if (!syncTree(path + "/" + name, true, code, where)) return false;
    }
    // Devices, pipes and sockets are skipped rather than opened.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
    if (!syncOne(path, code)) {
        where = path;
        return false;
    }
    return true;
}

} // namespace

// Example: ("/a/", "/b") trims base to "/a" and rest to "b", giving "/a/b"; ("/", "x") gives "/x";
// ("", "x") gives "x"; ("a", "") gives "a". A folder of only slashes trims to "/", never to empty.
std::string joinPath(const std::string& folder, const std::string& component) {
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    size_t start = 0;
    while (start < component.size() && component[start] == '/')
        ++start;
    std::string rest = component.substr(start);
    if (base.empty()) return rest;
    if (rest.empty()) return base;
    return base == "/" ? "/" + rest : base + "/" + rest;
}

// Function-local static: made on the first call and shared by all callers.
FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
    struct stat st;
    // lstat, so a dangling link still counts as existing; only isDirectory follows it, through
    // stat.
    if (lstat(path.c_str(), &st) != 0) return false;
    if (isDirectory) {
        struct stat target;
        *isDirectory =
            S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode));
    }
    return true;
}

FileType FileManager::typeOfItemAtPath(const std::string& path) const {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return FileType::Absent;
    if (S_ISLNK(st.st_mode)) return FileType::SymbolicLink;
    if (S_ISDIR(st.st_mode)) return FileType::Directory;
    if (S_ISREG(st.st_mode)) return FileType::Regular;
    return FileType::Other;
}

bool FileManager::contentsOfDirectoryAtPath(const std::string& path, std::vector<std::string>& names,
                                            Error* error) const {
    // Cleared first because listFolder appends.
    names.clear();
    int code = 0;
    if (!listFolder(path, names, code)) return fail(error, code, "Could not list the folder " + quoted(path));
    return true;
}

bool FileManager::destinationOfSymbolicLinkAtPath(const std::string& path, std::string& destination,
                                                  Error* error) const {
    // readlink neither terminates the text nor says it cut it, so a result that fills the buffer
    // is retried at double the size: 256, 512 and so on up to 65536, where a full buffer fails
    // with ENAMETOOLONG.
    std::vector<char> target(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return fail(error, errno, "Could not read the link " + quoted(path));
        if (static_cast<size_t>(n) < target.size()) {
            destination.assign(target.data(), static_cast<size_t>(n));
            return true;
        }
        if (target.size() >= 65536) return fail(error, ENAMETOOLONG, "Could not read the link " + quoted(path));
        target.resize(target.size() * 2);
    }
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error) {
    if (path.empty()) return fail(error, ENOENT, "Could not create the folder " + quoted(path));
    if (withIntermediateDirectories) {
        // Starts at index 1 to skip the root of an absolute path. Example: "/a/b/c" makes "/a" and
        // "/a/b" here and "/a/b/c" below. An existing prefix is accepted even when it is a file;
        // the next mkdir under it then fails.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string prefix = path.substr(0, slash);
            if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(error, errno, "Could not create the folder " + quoted(prefix));
        }
    }
    // Mode 0777 is narrowed by the umask.
    if (mkdir(path.c_str(), 0777) != 0) {
        int code = errno;
        bool isDirectory = false;
        // With intermediates an existing folder counts as success, which also covers a trailing
        // slash such as "/a/b/"; without them EEXIST fails.
        if (code == EEXIST && withIntermediateDirectories && fileExistsAtPath(path, &isDirectory) && isDirectory)
            return true;
        return fail(error, code, "Could not create the folder " + quoted(path));
    }
    return true;
}

// Folders inside the tree lacking owner permissions are opened up first; on failure whatever was
// already removed stays removed.
bool FileManager::removeItemAtPath(const std::string& path, Error* error) {
    int code = 0;
    if (!removeTree(path, code)) return fail(error, code, "Could not remove " + quoted(path));
    return true;
}

bool FileManager::removeEmptyFolderAtPath(const std::string& path, Error* error) {
    // rmdir refuses a folder that still has entries.
    if (rmdir(path.c_str()) != 0) return fail(error, errno, "Could not remove " + quoted(path));
    return true;
}

bool FileManager::moveItemAtPath(const std::string& source, const std::string& destination, Error* error) {
    std::string what = "Could not move " + quoted(source) + " to " + quoted(destination);
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing. A move across file
    // systems fails here too; there is no copying fallback.
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return fail(error, errno, what);
    // File systems without no-replace renames: check first.
    struct stat st;
    // Reached when the flag is unsupported; lstat also counts a dangling link as an existing
    // destination.
    if (lstat(destination.c_str(), &st) == 0) return fail(error, EEXIST, what);
    if (rename(source.c_str(), destination.c_str()) != 0) return fail(error, errno, what);
    return true;
}

bool FileManager::copyItemAtPath(const std::string& source, const std::string& destination, Error* error) {
    int code = 0;
    std::string where;
    // where is reported with both ends, so the message names the entry that failed inside the
    // tree.
    if (!copyTree(source, destination, code, where))
        return fail(error, code,
                    "Could not copy " + quoted(source) + " to " + quoted(destination) + " (at " + quoted(where) + ")");
    return true;
}

bool FileManager::synchronizeItemAtPath(const std::string& path, bool withContents, Error* error) {
    int code = 0;
    std::string where;
    // The message names only the failing entry, which may lie below path.
    if (!syncTree(path, withContents, code, where)) return fail(error, code, "Could not sync " + quoted(where));
    return true;
}

} // namespace macos
