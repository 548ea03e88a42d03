/*
 * Destroying a LoggingException logs its message to the error function at most once. Copies are
 * built already marked as logged, so only the object built at the check site reports.
 */
#include "hzm/common/LoggingException.hpp"

#include <cstdio>

namespace hzm {

LoggingException::~LoggingException() noexcept {
    try {
        if (logFunction_ == nullptr) {
            // messageText() builds its cached text from the stream on first use.
            const std::string& msg = messageText();
            std::fputs("~LoggingException -- null log function. Something is very wrong. \n", stdout);
            std::fputs("Filename: ", stdout);
            std::fputs(filename_.c_str(), stdout);
            std::printf("\nLine: %d", static_cast<int>(lineno_));
            std::fputs("\nMessage: ", stdout);
            std::fputs(msg.c_str(), stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
        } else if (!alreadyLogged_) {
            alreadyLogged_ = true;
            logFunction_(filename_.c_str(), lineno_, messageText().c_str());
        }
    } catch (...) {}
}

} // namespace hzm
