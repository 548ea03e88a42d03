// Without a display: a plain queue on the main thread, and the interface file's
// progress bar drawn as one line on standard error.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/macos/Interface.hpp"
#include "platform/macos/SystemLog.hpp"

namespace macos {

namespace {

// Runs posted work one item per pass on the thread calling run; post may come from any thread.
// While a ticker is set the wait ends after at most 100 ms, and only a pass without work calls the
// ticker, so ticks pause while work keeps arriving.
class TerminalRunLoop : public RunLoop {
public:
    void post(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
        wake_.notify_one();
    }

    void run() override {
        // Reset so the loop can run again after a quit.
        quit_ = false;
        while (!quit_) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (ticker_) {
                    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !queue_.empty(); });
                } else {
                    wake_.wait(lock, [this] { return !queue_.empty(); });
                }
                if (!queue_.empty()) {
                    work = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            // Work runs outside the lock, so it may post more.
            if (work) {
                work();
            } else if (ticker_) {
                ticker_();
            }
        }
    }

    // Takes effect after the current item; anything still queued stays queued.
    void quit() override { quit_ = true; }

    // Main thread: called about ten times a second while set.
    void setTicker(std::function<void()> ticker) { ticker_ = std::move(ticker); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::function<void()> ticker_;
    bool quit_ = false;
};

class TerminalWindow : public Window {
public:
    explicit TerminalWindow(std::string title) : title_(std::move(title)) {}
    std::string title() const override { return title_; }

private:
    std::string title_;
};

class TerminalProgressIndicator : public ProgressIndicator {
public:
    // Interactive only when standard error is a terminal; otherwise no control sequences are
    // written.
    TerminalProgressIndicator(TerminalRunLoop& loop, std::string label)
        : loop_(loop), label_(std::move(label)), interactive_(isatty(STDERR_FILENO) == 1) {}
    // Clears the ticker so the loop never calls draw on a destroyed indicator.
    ~TerminalProgressIndicator() override { loop_.setTicker(nullptr); }

protected:
    // Without a terminal each start writes one label line and a stop writes nothing. On a terminal
    // the line is drawn at once and then by the ticker, which also restores it after systemLog
    // clears it; a stop erases it.
    void animationChanged() override {
        if (isAnimating()) {
            if (!interactive_) {
                put(label_ + " ...\n");
                return;
            }
            frame_ = 0;
            draw();
            loop_.setTicker([this] { draw(); });
        } else if (interactive_) {
            loop_.setTicker(nullptr);
            put("\r\033[K");
        }
    }

private:
    void draw() {
        static const char frames[] = {'|', '/', '-', '\\'};
        // The spinner advances only while indeterminate; otherwise the mark is blank, and a change
        // of isIndeterminate shows on the next tick.
        char mark = isIndeterminate() ? frames[frame_++ % 4] : ' ';
        put("\r" + label_ + " " + mark);
    }
    static void put(const std::string& text) {
        // Errors writing to standard error are ignored.
        ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
        (void)ignored;
    }

    TerminalRunLoop& loop_;
    std::string label_;
    bool interactive_;
    unsigned frame_ = 0;
};

// &amp; is replaced last, so "&amp;lt;" becomes "&lt;" and not "<". Searching on from at + 1 skips
// the text just put in: "&amp;amp;" gives "&amp;".
std::string unescape(std::string text) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::strlen(entity), plain);
    }
    return text;
}

// The value of name="..." in an XML start tag, or "".
std::string attribute(const std::string& tag, const std::string& name) {
    // The leading space keeps name from matching the tail of a longer attribute name, such as id
    // in xid; the value is returned as written, not unescaped.
    const std::string key = " " + name + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = tag.find('"', at);
    return end == std::string::npos ? "" : tag.substr(at, end - at);
}

class TerminalBackend : public InterfaceBackend {
public:
    RunLoop& loop() override { return loop_; }

    // Scans the whole file as text, without an XML parser: each object start tag gives class and
    // id, and its span reaches the next object's start or the end of the file. A window's span
    // therefore stops at its first child object, so its title is found only if its property comes
    // before that.
    std::vector<std::pair<std::string, Object*>> load(const std::string& path) override {
        std::ifstream file(path);
        if (!file) {
            systemLog("Could not load the interface file " + path);
            return {};
        }
        std::stringstream content;
        content << file.rdbuf();
        const std::string text = content.str();

        // Only what the terminal can show: windows (their titles) and progress bars.
        struct Found {
            std::string cls, id;
            size_t begin, end;
        };
        std::vector<Found> found;
        for (size_t at = text.find("<object"); at != std::string::npos; at = text.find("<object", at + 1)) {
            size_t close = text.find('>', at);
            if (close == std::string::npos) break;
            const std::string tag = text.substr(at, close - at);
            found.push_back({attribute(tag, "class"), attribute(tag, "id"), at, text.size()});
        }
        for (size_t i = 0; i + 1 < found.size(); ++i)
            found[i].end = found[i + 1].begin;

        // The first GtkWindow span holding a title property gives the title, the text between that
        // property's '>' and the next '<', unescaped; otherwise the title is "Updating".
        std::string title = "Updating";
        for (const auto& f : found) {
            if (f.cls != "GtkWindow") continue;
            const std::string body = text.substr(f.begin, f.end - f.begin);
            size_t property = body.find("<property name=\"title\"");
            size_t open = property == std::string::npos ? property : body.find('>', property);
            size_t close = open == std::string::npos ? open : body.find('<', open);
            if (close != std::string::npos) {
                title = unescape(body.substr(open + 1, close - open - 1));
                break;
            }
        }

        std::vector<std::pair<std::string, Object*>> objects;
        for (const auto& f : found) {
            // Every window and progress bar gets the same title, which the bar uses as its label.
            if (f.cls == "GtkWindow") {
                owned_.push_back(std::make_unique<TerminalWindow>(title));
            } else if (f.cls == "GtkProgressBar") {
                owned_.push_back(std::make_unique<TerminalProgressIndicator>(loop_, title));
            } else {
                continue;
            }
            // Objects without an id are still made and kept in owned_ but not returned.
            if (f.id.empty()) continue;
            objects.emplace_back(f.id, owned_.back().get());
        }
        return objects;
    }

private:
    TerminalRunLoop loop_;
    std::vector<std::unique_ptr<Object>> owned_;
};

} // namespace

// A loop on its own, tied to no backend.
std::unique_ptr<RunLoop> makeTerminalRunLoop() {
    return std::make_unique<TerminalRunLoop>();
}

std::unique_ptr<InterfaceBackend> makeTerminalBackend() {
    return std::make_unique<TerminalBackend>();
}

} // namespace macos
