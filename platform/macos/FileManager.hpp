// Stand-in for the file manager. Every operation works on the path itself:
// symbolic links are never followed when removing, moving or copying.
#pragma once

#include <string>
#include <vector>

namespace macos {

enum class FileType { Absent, Regular, Directory, SymbolicLink, Other };

struct Error {
    int code = 0; // errno value
    std::string localizedDescription;
};

// Joins like a path component: no doubled separator, "/" stays the root.
std::string joinPath(const std::string& folder, const std::string& component);

class FileManager {
public:
    static FileManager& defaultManager();
    virtual ~FileManager() = default;

    // True when something is at path (a dangling symbolic link counts); isDirectory
    // tells whether it is or leads to a folder.
    virtual bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
    // What is at path itself, a link not followed.
    virtual FileType typeOfItemAtPath(const std::string& path) const;
    // The names in a folder, without "." and "..".
    virtual bool contentsOfDirectoryAtPath(const std::string& path, std::vector<std::string>& names,
                                           Error* error) const;
    virtual bool destinationOfSymbolicLinkAtPath(const std::string& path, std::string& destination, Error* error) const;
    virtual bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error);
    // Removes a file, a link or a whole folder tree.
    virtual bool removeItemAtPath(const std::string& path, Error* error);
    // Removes a folder only when it is empty.
    virtual bool removeEmptyFolderAtPath(const std::string& path, Error* error);
    // Renames; fails when the destination exists.
    virtual bool moveItemAtPath(const std::string& source, const std::string& destination, Error* error);
    // Copies a tree: folders, regular files and symbolic links (as links), with their
    // modification times and permissions less setuid, setgid, sticky, group and
    // world write: what is copied is writable by its owner only. Fails when the
    // destination exists; on failure a partial copy may remain.
    virtual bool copyItemAtPath(const std::string& source, const std::string& destination, Error* error);
    // Forces what is at path to the disk; a folder with withContents also every file
    // and folder below it (links are not followed).
    virtual bool synchronizeItemAtPath(const std::string& path, bool withContents, Error* error);
};

} // namespace macos
