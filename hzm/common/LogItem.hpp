// hzm::LogItem: one warning or trace line, sent when the temporary dies at the end of the statement.
//   HZM_WARN("FileName", 12) << "Already in learning mode";
//   HZM_TRACE("FileName", 34) << " computing";
#ifndef HZM_COMMON_LOG_ITEM_HPP
#define HZM_COMMON_LOG_ITEM_HPP

#include <sstream>

#include "hzm/common/LogFuncs.hpp"

namespace hzm {

class LogItem {
public:
    // The file name must live for the whole program (a literal); it is not copied.
    LogItem(int32_t lineno, HZM_LogFunction logFunction, const char* filename)
        : filename_(filename), lineno_(lineno), logFunction_(logFunction), sent_(false) {}
    LogItem(const LogItem&) = delete;
    LogItem& operator=(const LogItem&) = delete;
    virtual ~LogItem();

    std::ostringstream& stream() { return stream_; }
    template <typename T>
    LogItem& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

private:
    const char* filename_;
    int32_t lineno_;
    HZM_LogFunction logFunction_;
    std::ostringstream stream_;
    bool sent_;
};

} // namespace hzm

#define HZM_WARN(file, line) ::hzm::LogItem((line), ::hzm::LogFuncs::warningLogFunction(), (file))
#define HZM_TRACE(file, line) ::hzm::LogItem((line), ::hzm::LogFuncs::traceLogFunction(), (file))

#endif
