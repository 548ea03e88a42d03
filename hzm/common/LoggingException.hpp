// hzm::LoggingException and the check macros.
//
//   HZM_CHECK(cond, "FileName", 123) << "Class::step(): " << value << " - Should be ...";
//     When cond is false: builds a LoggingException(123, "FileName", error log function),
//     streams  CHECK FAILED: "cond"   followed by a blank and what follows, and throws a copy.
//   HZM_THROW("FileName", 123) << "message" << value;
//     The same without the prefix: a plain error.
//
// The object built at the check sends its message to the error log once, when it is destroyed
// (during unwinding); copies never log. Both are single expressions, safe in an unbraced if/else.
//
// The file name and line a check or error carries are the ones the runtime and its users expect
// for that failure: a fixed contract, like the message, that does not follow the source. They are
// written as literals (never __FILE__/__LINE__) and stay when code moves. The condition is
// streamed as written, spacing included, so it too is part of the message.
#ifndef HZM_COMMON_LOGGING_EXCEPTION_HPP
#define HZM_COMMON_LOGGING_EXCEPTION_HPP

#include <sstream>
#include <string>

#include "hzm/common/Exception.hpp"
#include "hzm/common/LogFuncs.hpp"

namespace hzm {

class LoggingException : public Exception {
public:
    LoggingException(int32_t lineno, const std::string& filename, HZM_LogFunction logFunction)
        : Exception(filename, lineno, ""), cacheValid_(false), logFunction_(logFunction), alreadyLogged_(false) {}

    // Copies never log. No move constructor: a move must not carry the "not yet logged" flag.
    LoggingException(const LoggingException& other)
        : Exception(other), cacheValid_(false), logFunction_(other.logFunction_), alreadyLogged_(true) {
        stream_ << other.stream_.str();
        messageText();
    }
    LoggingException& operator=(const LoggingException&) = delete;

    ~LoggingException() noexcept override;

    template <typename T>
    LoggingException& operator<<(const T& value) {
        cacheValid_ = false;
        stream_ << value;
        return *this;
    }

    const std::string& messageText() const override {
        if (!cacheValid_) {
            cachedMessage_ = stream_.str();
            cacheValid_ = true;
        }
        return cachedMessage_;
    }

    HZM_LogFunction getLogFunction() const { return logFunction_; }
    bool alreadyLogged() const { return alreadyLogged_; }

private:
    std::ostringstream stream_;
    mutable std::string cachedMessage_;
    mutable bool cacheValid_;
    HZM_LogFunction logFunction_;
    bool alreadyLogged_;
};

namespace detail {
// Throws a copy of the exception built (and streamed into) at the check site; the original
// temporary logs when it is destroyed at the end of the throwing full-expression.
struct LoggingExceptionThrower {
    [[noreturn]] void operator&(LoggingException& e) const { throw LoggingException(e); }
    [[noreturn]] void operator&(LoggingException&& e) const { throw LoggingException(e); }
};
} // namespace detail

} // namespace hzm

#define HZM_THROW(file, line)                                                                                          \
    ::hzm::detail::LoggingExceptionThrower() &                                                                         \
        ::hzm::LoggingException((line), (file), ::hzm::LogFuncs::errorLogFunction())

// An expression, not an if: safe anywhere a statement goes, braces or not.
#define HZM_CHECK(condition, file, line)                                                                               \
    (condition) ? (void)0 : HZM_THROW(file, line) << "CHECK FAILED: \"" #condition "\" "

// For the few sites that join the detail directly after the condition's closing quote.
#define HZM_CHECK_NOBLANK(condition, file, line)                                                                       \
    (condition) ? (void)0 : HZM_THROW(file, line) << "CHECK FAILED: \"" #condition "\""

namespace hzm {

// How a serve condition is asked: by a loader, where a failed one is the loader's check, or by a
// node's keep decision after a refused init, where it only answers (NotServed, nothing reported).
enum class Serving { load, keep };
struct NotServed {};

} // namespace hzm

// A condition under which a node info's ports serve a state, written once for both askers: with
// Serving::load a failed one is HZM_CHECK(condition, file, line); with Serving::keep it throws
// hzm::NotServed and builds no report.
#define HZM_SERVES(serving, condition, file, line)                                                                     \
    (condition) ? (void)0                                                                                              \
    : (serving) == ::hzm::Serving::keep                                                                                \
        ? throw ::hzm::NotServed()                                                                                     \
        : HZM_THROW(file, line) << "CHECK FAILED: \"" #condition "\" "
// The same for a refusal whose message does not name its condition (HZM_THROW).
#define HZM_SERVES_OR_THROW(serving, condition, file, line)                                                            \
    (condition) ? (void)0 : (serving) == ::hzm::Serving::keep ? throw ::hzm::NotServed() : HZM_THROW(file, line)

#endif
