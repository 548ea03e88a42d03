// hzm::MemParser: reads bytes of a stream into memory and parses unsigned integers from them.
//   hzm::MemParser p(in, nBytes);   // nBytes == 0: read the stream to its end
//   UInt v; p.get(v);               // decimal, 0x.. hexadecimal or 0.. octal; fails a check on
//                                   // end of data, on a sign, on a value above 4294967295
// The buffer grows with the data actually read, so a corrupt byte count cannot make it
// allocate more than the stream holds (plus one block).
#ifndef HZM_COMMON_MEM_PARSER_HPP
#define HZM_COMMON_MEM_PARSER_HPP

#include <cstddef>
#include <istream>

#include "hzm/common/Types.hpp"

namespace hzm {

class MemParser {
public:
    MemParser(std::istream& in, UInt bytes = 0);
    MemParser(const MemParser&) = delete;
    MemParser& operator=(const MemParser&) = delete;
    virtual ~MemParser();

    void get(unsigned long& value) {
        UInt32 v;
        value = decimal_(v) ? v : parse();
    }
    void get(unsigned int& value) {
        UInt32 v;
        value = decimal_(v) ? v : parse();
    }

    // Bytes not yet parsed.
    const char* getCurrent() const { return startP_; }
    std::size_t getSize() const { return size_; }

private:
    UInt32 parse();

    // Plain decimal, the common case, inline. The NUL after the data ends every run of digits,
    // so the loop needs no bounds test; its length is checked once it ends (more than ten digits
    // without a leading zero cannot fit). False (nothing consumed) for anything else, which
    // parse() then takes or refuses. Digits are read as unsigned bytes: their value then goes into
    // the sum without a sign extension, which made the loop a step longer and about a fifth slower.
    bool decimal_(UInt32& value) {
        const char* p = startP_;
        const char* const end = endP_;
        while (p < end && (*p == ' ' || static_cast<unsigned>(*p - '\t') <= 4u))
            ++p;
        if (p >= end || static_cast<unsigned>(*p - '1') > 8u) return false;
        const char* d = p;
        UInt64 v = 0;
        for (unsigned c; (c = static_cast<unsigned char>(*d) - unsigned('0')) < 10u; ++d)
            v = v * 10u + c;
        if (d - p > 10 || v > 0xFFFFFFFFull) return false;
        startP_ = d;
        value = static_cast<UInt32>(v);
        return true;
    }

    char* bufP_;
    std::size_t size_;
    const char* startP_;
    const char* endP_;
};

} // namespace hzm

#endif
