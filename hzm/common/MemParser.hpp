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

    void get(unsigned long& value);
    void get(unsigned int& value);

    // Bytes not yet parsed.
    const char* getCurrent() const { return startP_; }
    std::size_t getSize() const { return size_; }

private:
    UInt32 parse();

    char* bufP_;
    std::size_t size_;
    const char* startP_;
    const char* endP_;
};

} // namespace hzm

#endif
