// Stand-in for the file manager. Every operation works on the path itself:
// symbolic links are never followed when removing, moving or copying.
#pragma once

#include <string>

namespace macos {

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
    virtual bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error);
    // Removes a file, a link or a whole folder tree.
    virtual bool removeItemAtPath(const std::string& path, Error* error);
    // Renames; fails when the destination exists.
    virtual bool moveItemAtPath(const std::string& source, const std::string& destination, Error* error);
    // Copies a tree: folders, regular files and symbolic links (as links), with their
    // permissions and modification times. Fails when the destination exists; on
    // failure a partial copy may remain.
    virtual bool copyItemAtPath(const std::string& source, const std::string& destination, Error* error);
};

} // namespace macos
