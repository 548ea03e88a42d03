#include "updater/BundleCheck.hpp"

#include <vector>

namespace {

using macos::FileType;
using Components = std::vector<std::string>;

// The links followed in resolving one path before the system gives up on it:
// 40 on Linux (macOS stops at 32; a chain the system gives up on leads nowhere,
// so counting further refuses nothing it could follow out of the bundle).
constexpr int kMaxLinks = 40;

enum class Resolved { Inside, Outside, TooManyLinks };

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
// place at what it names; links counts every link followed on the way, the
// first one included.
Resolved resolveInside(const macos::FileManager& files, const std::string& bundle, Components& place,
                       const std::string& target, int& links) {
    if (!target.empty() && target[0] == '/') return Resolved::Outside;
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        if (slash == std::string::npos) slash = target.size();
        const std::string name = target.substr(start, slash - start);
        start = slash + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (place.empty()) return Resolved::Outside;
            place.pop_back();
            continue;
        }
        place.push_back(name);
        if (files.typeOfItemAtPath(pathOf(bundle, place)) != FileType::SymbolicLink) continue;
        if (++links > kMaxLinks) return Resolved::TooManyLinks;
        std::string next;
        if (!files.destinationOfSymbolicLinkAtPath(pathOf(bundle, place), next, nullptr)) return Resolved::Outside;
        place.pop_back();
        const Resolved found = resolveInside(files, bundle, place, next, links);
        if (found != Resolved::Inside) return found;
    }
    return Resolved::Inside;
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
            // Resolved from its folder by its own name, so the link itself is counted.
            Components place = folder;
            int links = 0;
            const Resolved found = resolveInside(files, bundle, place, name, links);
            const std::string link = "the link " + quoted(path.substr(bundle.size() + 1)) + " in " + quoted(bundle);
            if (found == Resolved::Outside) return link + " leads outside it";
            if (found == Resolved::TooManyLinks)
                return link + " leads through more than " + std::to_string(kMaxLinks) + " symbolic links";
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
