// The stand-in's platform services, plug-in loading and node making.
#include "platform/runtime/Runtime.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace hvxrt {

// ---- runtime ----------------------------------------------------------------------------------------

Runtime* Runtime::current_ = nullptr;
// Starts null, so Runtime::callHook does nothing until a test installs a hook with setCallHook.
void (*Runtime::callHook_)(bool) = nullptr;

// These functions fill the platform-services record, which carries no handle, so each finds its
// Runtime through Runtime::current(). They are a friend so they can write the runtime's private
// records and counters.
struct ServicesOps {
    // With no current runtime the line goes to stderr and is not recorded. A null file or message
    // is kept as an empty string, so a LogRecord never holds a null.
    static void record(Level level, const char* file, int32_t line, const char* message) {
        Runtime* rt = Runtime::current();
        if (!rt) {
            std::fprintf(stderr, "[no runtime] %s:%d %s\n", file ? file : "", static_cast<int>(line),
                         message ? message : "");
            return;
        }
        // The plug-in calls this as a C function: a record that cannot be kept is counted, never thrown.
        try {
            rt->logs_[static_cast<int>(level)].push_back(LogRecord{file ? file : "", line, message ? message : ""});
        } catch (...) {
            ++rt->lostLogLines_;
        }
    }
    static void logStored(const char* f, int32_t l, const char* m) { record(Level::stored, f, l, m); }
    static void logTrace(const char* f, int32_t l, const char* m) { record(Level::trace, f, l, m); }
    static void logWarning(const char* f, int32_t l, const char* m) { record(Level::warning, f, l, m); }
    static void logError(const char* f, int32_t l, const char* m) { record(Level::error, f, l, m); }
    // With no current runtime this answers 1 and counts nothing. Otherwise it counts the call for
    // seedCalls() and answers seed_, which is 4242 unless setSeed changed it.
    static uint64_t seed() {
        Runtime* rt = Runtime::current();
        if (!rt) return 1;
        ++rt->seedCalls_;
        return rt->seed_;
    }
    // A null name, a null record or no current runtime gives -1 and records nothing. Any other
    // name goes into offered_ first, refused or not, so tests can see what was offered. A name
    // passed to refuse() answers its code and is not added. A name offered twice is added twice,
    // and findType returns the first.
    static int32_t registerNodeType(const char* name, HZM_NodeTypeRecord* record) {
        Runtime* rt = Runtime::current();
        if (!rt || !name || !record) return -1;
        rt->offered_.push_back(name);
        auto refused = rt->refusals_.find(name);
        if (refused != rt->refusals_.end()) return refused->second;
        rt->addType(name, *record);
        return 0;
    }
};

// This follows the same pattern as ServicesOps::record, but it writes into reports_. makeNode uses
// that list to decide whether a step failed.
void Runtime::reportFunction(const char* file, int32_t line, const char* message) {
    Runtime* rt = current();
    if (!rt) {
        std::fprintf(stderr, "[no runtime] report %s:%d %s\n", file ? file : "", static_cast<int>(line),
                     message ? message : "");
        return;
    }
    try {
        rt->reports_.push_back(LogRecord{file ? file : "", line, message ? message : ""});
    } catch (...) {
        ++rt->lostReports_;
    }
}

// services_() value-initialises the record, so any field not set below is zero. The new runtime
// becomes current and remembers the one before, which it hands back on destruction.
Runtime::Runtime() : services_() {
    services_.log = &ServicesOps::logStored;
    services_.logTrace = &ServicesOps::logTrace;
    services_.logWarning = &ServicesOps::logWarning;
    services_.logError = &ServicesOps::logError;
    services_.seed = &ServicesOps::seed;
    services_.registerNodeType = &ServicesOps::registerNodeType;
    previous_ = current_;
    current_ = this;
}

// The previous runtime is restored only while this one is still current. A runtime destroyed out
// of order leaves current() as it was.
Runtime::~Runtime() {
    if (library_) dlclose(library_);
    if (current_ == this) current_ = previous_;
}

// Only the one pointer is nulled; the other levels keep their functions.
void Runtime::withNullLogFunction(Level level) {
    switch (level) {
    case Level::stored:
        services_.log = nullptr;
        break;
    case Level::trace:
        services_.logTrace = nullptr;
        break;
    case Level::warning:
        services_.logWarning = nullptr;
        break;
    case Level::error:
        services_.logError = nullptr;
        break;
    }
}

// RTLD_NOW resolves every symbol while loading, so an unresolved symbol fails here and not in a
// later call. A library without the entry point is closed again, and library_ stays null.
void Runtime::load(const std::string& path) {
    if (library_) throw std::runtime_error("a plug-in is already loaded");
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* err = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (err ? err : "unknown error"));
    }
    void* sym = dlsym(lib, "HZM_initPlugin");
    if (!sym) {
        dlclose(lib);
        throw std::runtime_error(path + " has no HZM_initPlugin");
    }
    library_ = lib;
    libraryInit_ = reinterpret_cast<HZM_InitPluginFunction>(sym);
}

HZM_DeinitFunction Runtime::initPlugin() {
    if (!libraryInit_) throw std::runtime_error("no plug-in loaded");
    return initPlugin(libraryInit_);
}

// This makes the runtime current, so the plug-in's registerNodeType calls reach it. A null fn
// calls nothing and gives a null deinit function.
HZM_DeinitFunction Runtime::initPlugin(HZM_InitPluginFunction fn) {
    current_ = this;
    return fn ? fn(&services_) : nullptr;
}

void Runtime::addType(const std::string& name, const HZM_NodeTypeRecord& record) {
    types_.push_back(RegisteredType{name, record});
}

// This is a linear search that returns the first registration with that name.
const RegisteredType* Runtime::findType(const std::string& name) const {
    for (const auto& t : types_)
        if (t.name == name) return &t;
    return nullptr;
}

std::unique_ptr<Node> Runtime::newNode(const std::string& type, const NodeConfig& cfg) {
    const RegisteredType* t = findType(type);
    if (!t) throw std::runtime_error("node type " + type + " is not registered");
    return std::unique_ptr<Node>(new Node(*this, *t, cfg));
}

namespace {
// Example: with before = 2 and three reports, the result is ": a.cpp:12 text" from the last one.
// With no report since before, the result is empty.
std::string lastReport(const Runtime& rt, std::size_t before) {
    if (rt.reports().size() <= before) return "";
    const LogRecord& r = rt.reports().back();
    return ": " + r.file + ":" + std::to_string(r.line) + " " + r.message;
}

// Creates and initialises a node whose state is set; a report since before fails the init.
void createAndInit(const Runtime& rt, Node& node, const std::string& type, std::size_t before) {
    if (!node.create()) throw std::runtime_error("createNode of " + type + " returned null");
    node.init();
    // init returns nothing, so a failure shows only as a report sent during the steps.
    if (rt.reports().size() > before) throw std::runtime_error("init of " + type + " failed" + lastReport(rt, before));
}
} // namespace

std::unique_ptr<Node> Runtime::makeNode(const std::string& type, const NodeConfig& cfg) {
    std::unique_ptr<Node> node = newNode(type, cfg);
    // before is taken after newNode, so reports sent earlier do not fail this node.
    std::size_t before = reports_.size();
    int32_t r = node->createInitialState();
    if (r < 0)
        throw std::runtime_error(
            "createInitialState of " + type + " failed with " + std::to_string(r) + lastReport(*this, before));
    createAndInit(*this, *node, type, before);
    return node;
}

// No createInitialState is called here: the given state stands in its place for createNode and
// init.
std::unique_ptr<Node>
Runtime::makeNodeFromState(const std::string& type, const NodeConfig& cfg, const std::string& state) {
    std::unique_ptr<Node> node = newNode(type, cfg);
    std::size_t before = reports_.size();
    node->setState(state);
    createAndInit(*this, *node, type, before);
    return node;
}

// The lost-record counters are reset along with the records.
void Runtime::clearLogs() {
    for (auto& l : logs_)
        l.clear();
    reports_.clear();
    lostReports_ = 0;
    lostLogLines_ = 0;
}

} // namespace hvxrt
