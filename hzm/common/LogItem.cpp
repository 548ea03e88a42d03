/*
 * Sends the text streamed into a LogItem to its log function from the destructor, once, at the end
 * of the statement that built it.
 */
#include "hzm/common/LogItem.hpp"

#include <cstdio>

namespace hzm {

LogItem::~LogItem() {
    try {
        // With no log function, the record is printed to stdout so it is not lost.
        if (logFunction_ == nullptr) {
            std::fputs("~LogItem -- null log function. Something is very wrong. \n", stdout);
            std::fputs("Filename: ", stdout);
            std::fputs(filename_ ? filename_ : "", stdout);
            std::printf("\nLine: %d", static_cast<int>(lineno_));
            std::fputs("\nMessage: ", stdout);
            std::fputs(stream_.str().c_str(), stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
        } else if (!sent_) {
            // The flag is set before the call, so the record is sent at most once even if the call
            // throws.
            sent_ = true;
            logFunction_(filename_ ? filename_ : "", lineno_, stream_.str().c_str());
        }
    } catch (...) {}
}

} // namespace hzm
