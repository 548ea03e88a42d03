#include "hzm/common/MemParser.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

namespace {
const std::size_t blockSize = 65536;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}
} // namespace

MemParser::MemParser(std::istream& in, UInt bytes) : bufP_(nullptr), size_(0), startP_(nullptr), endP_(nullptr) {
  std::vector<char> data;
  try {
    if (bytes != 0) {
      // Read in blocks so that a count larger than the stream allocates no more than it holds.
      std::size_t want = bytes;
      while (data.size() < want) {
        std::size_t chunk = want - data.size();
        if (chunk > blockSize)
          chunk = blockSize;
        std::size_t old = data.size();
        data.resize(old + chunk);
        in.read(data.data() + old, static_cast<std::streamsize>(chunk));
        if (!in.good()) {
          data.resize(old + static_cast<std::size_t>(in.gcount()));
          break;
        }
      }
      HZM_CHECK(in.good(), "MemParser", 66) << "MemParser::MemParser() - error reading data from stream";
    } else {
      for (;;) {
        std::size_t old = data.size();
        data.resize(old + blockSize);
        in.read(data.data() + old, static_cast<std::streamsize>(blockSize));
        data.resize(old + static_cast<std::size_t>(in.gcount()));
        HZM_CHECK(in.good() || in.eof(), "MemParser", 42) << "MemParser::MemParser() - error reading data from stream";
        if (!in.good())
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    bufP_ = nullptr;
    HZM_CHECK(bufP_ != NULL, "MemParser", bytes != 0 ? 62 : 49) << "MemParser::MemParser() - out of memory";
  }
  size_ = data.size();
  bufP_ = static_cast<char*>(std::malloc(size_ + 1));
  HZM_CHECK(bufP_ != NULL, "MemParser", bytes != 0 ? 62 : 49) << "MemParser::MemParser() - out of memory";
  if (size_)
    std::memcpy(bufP_, data.data(), size_);
  bufP_[size_] = '\0';
  startP_ = bufP_;
  endP_ = bufP_ + size_;
}

MemParser::~MemParser() { std::free(bufP_); }

UInt32 MemParser::parse() {
  HZM_CHECK(startP_ < endP_, "MemParser", 90) << "MemParser::get(unsigned long&) - "
                                              << "EOF";
  // As strtoul with base 0, but a sign and values above 4294967295 are parse errors.
  const char* p = startP_;
  while (p < endP_ && isSpace(*p))
    ++p;
  const char* endP = startP_;
  bool ok = true;
  UInt64 value = 0;
  if (p < endP_ && (*p == '+' || *p == '-')) {
    ok = false;
  } else if (p < endP_ && digitValue(*p) < 10) {
    int base = 10;
    if (*p == '0') {
      base = 8;
      if (p + 1 < endP_ && (p[1] == 'x' || p[1] == 'X') && p + 2 < endP_ && digitValue(p[2]) < 16) {
        base = 16;
        p += 2;
      }
    }
    while (p < endP_ && digitValue(*p) < base) {
      if (ok) {
        value = value * static_cast<UInt64>(base) + static_cast<UInt64>(digitValue(*p));
        if (value > 0xFFFFFFFFull)
          ok = false;
      }
      ++p;
    }
    endP = p;
  }
  if (!ok)
    endP = startP_;
  HZM_CHECK(endP != startP_ && endP <= endP_, "MemParser", 94)
      << "MemParser::get(unsigned long&) - "
      << "parse error, not a valid integer";
  startP_ = endP;
  return static_cast<UInt32>(value);
}

void MemParser::get(unsigned long& value) { value = parse(); }
void MemParser::get(unsigned int& value) { value = parse(); }

} // namespace hzm
