// hzm::Exception: the plug-in's error type. Carries the source file name, the line, a message
// and an (always empty) extra text. what() returns messageText() and never throws.
// Catch by reference; node entry points catch hzm::Exception, then std::runtime_error, then ....
#ifndef HZM_COMMON_EXCEPTION_HPP
#define HZM_COMMON_EXCEPTION_HPP

#include <cstdint>
#include <stdexcept>
#include <string>

namespace hzm {

class Exception : public std::runtime_error {
public:
    Exception(const std::string& filename, int32_t lineno, const std::string& message)
        : std::runtime_error(""), filename_(filename), lineno_(lineno), message_(message) {}
    Exception(const Exception& other) = default;
    Exception& operator=(const Exception& other) = default;
    ~Exception() noexcept override {}

    const char* what() const noexcept override {
        try {
            return messageText().c_str();
        } catch (...) {
            return "Exception caught in non-throwing Exception::what()";
        }
    }
    virtual const std::string& messageText() const { return message_; }
    virtual const std::string& getExtraInfo() const { return extra_; }

    const std::string& getFilename() const { return filename_; }
    int32_t getLineNumber() const { return lineno_; }

protected:
    std::string filename_;
    int32_t lineno_;
    std::string message_;
    std::string extra_;
};

} // namespace hzm

#endif
