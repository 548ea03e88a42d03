#include "updater/BundleCheck.hpp"

#include <vector>

namespace {

using macos::FileType;
using Components = std::vector<std::string>;

// A chain of links this long is a loop, as the system counts it.
constexpr int kMaxLinks = 40;

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string pathOf(const std::string& bundle, const Components& components) {
    std::string path = bundle;
    for (const auto& c : components)
        path += "/" + c;
    return path;
}

// Follows target from the folder at place (components below the bundle), leaving
// place at what it names. False when it leaves the bundle or loops.
bool resolveInside(const macos::FileManager& files, const std::string& bundle, Components& place,
                   const std::string& target, int& links) {
    if (!target.empty() && target[0] == '/') return false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        if (slash == std::string::npos) slash = target.size();
        const std::string name = target.substr(start, slash - start);
        start = slash + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (place.empty()) return false;
            place.pop_back();
            continue;
        }
        place.push_back(name);
        if (files.typeOfItemAtPath(pathOf(bundle, place)) != FileType::SymbolicLink) continue;
        std::string next;
        if (++links > kMaxLinks || !files.destinationOfSymbolicLinkAtPath(pathOf(bundle, place), next, nullptr))
            return false;
        place.pop_back();
        if (!resolveInside(files, bundle, place, next, links)) return false;
    }
    return true;
}

// Why an item below folder makes the bundle unfit, or empty.
std::string problemBelow(const macos::FileManager& files, const std::string& bundle, const Components& folder) {
    std::vector<std::string> names;
    macos::Error error;
    if (!files.contentsOfDirectoryAtPath(pathOf(bundle, folder), names, &error)) return error.localizedDescription;
    for (const auto& name : names) {
        Components item = folder;
        item.push_back(name);
        const std::string path = pathOf(bundle, item);
        const FileType type = files.typeOfItemAtPath(path);
        if (type == FileType::Directory) {
            std::string found = problemBelow(files, bundle, item);
            if (!found.empty()) return found;
        } else if (type == FileType::SymbolicLink) {
            std::string target;
            Components place = folder;
            int links = 0;
            if (!files.destinationOfSymbolicLinkAtPath(path, target, nullptr) ||
                !resolveInside(files, bundle, place, target, links))
                return "the link " + quoted(path.substr(bundle.size() + 1)) + " in " + quoted(bundle) +
                       " leads outside it";
        }
    }
    return "";
}

} // namespace

std::string bundleProblem(const macos::FileManager& files, const std::string& bundle) {
    const FileType type = files.typeOfItemAtPath(bundle);
    if (type == FileType::SymbolicLink) return quoted(bundle) + " is a symbolic link, not a folder";
    if (type != FileType::Directory) return quoted(bundle) + " is not a folder";
    return problemBelow(files, bundle, {});
}
