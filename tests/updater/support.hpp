// Helpers for the updater's tests: files, bundle fixtures, captured standard
// error and child processes. They use the standard library, not the code under test.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace updater_test {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);

// Every entry below root by relative path: "d <mode>", "f <mode> <content>" or
// "l <target>"; empty when nothing is at root.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& root);

// An application bundle of the given version, with folders, an executable,
// symbolic links (one of them dangling) and a code signature file: by developer,
// or not valid when developer is empty.
void makeBundle(const std::string& path, int version, const std::string& developer = "Halvex");

// Standard error of this process goes to a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(std::string path);
    ~StderrCapture();
    std::string text() const;

private:
    std::string path_;
    int saved_;
};

// An upper-case random (version 4) UUID.
bool isUuid(const std::string& text);

// Waits for every child of this process.
void reapChildren();

// Starts program with exactly the given environment; standard error goes to
// stderrPath when it is not empty. Returns the child's id.
pid_t startChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& stderrPath = "");
int waitChild(pid_t pid); // exit status, or 128 + signal

} // namespace updater_test
