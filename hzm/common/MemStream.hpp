// In-memory text streams for state texts.
//   hzm::OMemStream out;  out << ...;  writer->write(out.data(), out.size());   (no copy)
//   hzm::IMemStream in(bytes, count);  in >> ...;   (reads the caller's bytes in place)
// The output buffer starts with 512 bytes of room and grows by 512 bytes while fewer than 4096
// are written, then by one eighth of what is written (never doubling: state texts are large). A failed growth throws a
// hzm::LoggingException ("MemStream", 162), which the stream turns into badbit (or rethrows when
// its exception mask asks for it).
#ifndef HZM_COMMON_MEM_STREAM_HPP
#define HZM_COMMON_MEM_STREAM_HPP

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <streambuf>
#include <string>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

template <typename CharT, typename Traits = std::char_traits<CharT>>
class BasicOMemStreamBuf : public std::basic_streambuf<CharT, Traits> {
public:
    typedef typename Traits::int_type int_type;
    static const std::size_t initialRoom = 512;

    BasicOMemStreamBuf() : storage_(nullptr), capacity_(0) {
        storage_ = static_cast<CharT*>(std::malloc(initialRoom * sizeof(CharT)));
        if (storage_ == nullptr) throw std::bad_alloc();
        capacity_ = initialRoom;
        resetPutArea(0);
    }
    BasicOMemStreamBuf(const BasicOMemStreamBuf&) = delete;
    BasicOMemStreamBuf& operator=(const BasicOMemStreamBuf&) = delete;
    ~BasicOMemStreamBuf() override { std::free(storage_); }

    const CharT* data() const { return storage_; }
    std::size_t size() const { return static_cast<std::size_t>(this->pptr() - this->pbase()); }
    std::size_t capacity() const { return capacity_; }

    // Room for `more` characters beyond those written, in one step, for a writer that knows
    // its length in advance. False (and nothing changed) when that memory is not to be had;
    // the writes then grow the buffer as usual.
    bool reserve(std::size_t more) {
        const std::size_t written = size();
        if (more <= capacity_ - written) return true;
        if (more > static_cast<std::size_t>(-1) / sizeof(CharT) - written) return false;
        CharT* bigger = static_cast<CharT*>(std::realloc(storage_, (written + more) * sizeof(CharT)));
        if (bigger == nullptr) return false;
        storage_ = bigger;
        capacity_ = written + more;
        resetPutArea(written);
        return true;
    }

protected:
    int_type overflow(int_type c) override {
        if (Traits::eq_int_type(c, Traits::eof())) return Traits::eof();
        grow();
        *this->pptr() = Traits::to_char_type(c);
        this->pbump(1);
        return c;
    }

    std::streamsize xsputn(const CharT* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n) {
            std::streamsize room = this->epptr() - this->pptr();
            if (room == 0) {
                grow();
                continue;
            }
            std::streamsize chunk = (n - done < room) ? (n - done) : room;
            Traits::copy(this->pptr(), s + done, static_cast<std::size_t>(chunk));
            this->pbump(static_cast<int>(chunk));
            done += chunk;
        }
        return done;
    }

private:
    // Room grows by 512 characters while fewer than 4096 are written, then by one eighth of what
    // is written. realloc lets large buffers move without copying.
    void grow() {
        const std::size_t written = size();
        const std::size_t growth = written >= 4096 ? written / 8 : 512;
        const std::size_t request = capacity_ + growth;
        CharT* bigger = nullptr;
        if (request > capacity_ && request <= static_cast<std::size_t>(-1) / sizeof(CharT))
            bigger = static_cast<CharT*>(std::realloc(storage_, request * sizeof(CharT)));
        if (bigger == nullptr)
            HZM_THROW("MemStream", 162) << "MemStream::write() - request of " << request << " bytes (" << request
                                        << ") exceeds the maximum allowable memory block size.";
        storage_ = bigger;
        capacity_ = request;
        resetPutArea(written);
    }

    void resetPutArea(std::size_t written) {
        this->setp(storage_, storage_ + capacity_);
        // pbump takes an int; advance in steps for texts beyond 2 GB.
        std::size_t left = written;
        while (left > 0) {
            int step = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
            this->pbump(step);
            left -= static_cast<std::size_t>(step);
        }
    }

    CharT* storage_;
    std::size_t capacity_;
};

template <typename CharT, typename Traits = std::char_traits<CharT>>
class BasicOMemStream : public std::basic_ostream<CharT, Traits> {
public:
    BasicOMemStream() : std::basic_ostream<CharT, Traits>(nullptr) { this->init(&buf_); }
    BasicOMemStream(const BasicOMemStream&) = delete;
    BasicOMemStream& operator=(const BasicOMemStream&) = delete;

    // The bytes written so far, in place.
    const CharT* data() const { return buf_.data(); }
    std::size_t size() const { return buf_.size(); }
    // A copy, for convenience in tests and small texts.
    std::basic_string<CharT, Traits> str() const { return std::basic_string<CharT, Traits>(data(), size()); }
    BasicOMemStreamBuf<CharT, Traits>* rdbuf() const { return const_cast<BasicOMemStreamBuf<CharT, Traits>*>(&buf_); }

private:
    BasicOMemStreamBuf<CharT, Traits> buf_;
};

template <typename CharT, typename Traits = std::char_traits<CharT>>
class BasicIMemStreamBuf : public std::basic_streambuf<CharT, Traits> {
public:
    typedef typename Traits::pos_type pos_type;
    typedef typename Traits::off_type off_type;

    BasicIMemStreamBuf(const CharT* data, std::size_t size) {
        CharT* b = const_cast<CharT*>(data);
        this->setg(b, b, b + size);
    }

    // The unread bytes in place, for readers that parse them directly and then mark how far
    // they got (a position between readPosition() and readEnd()).
    const CharT* readPosition() const { return this->gptr(); }
    const CharT* readEnd() const { return this->egptr(); }
    void setReadPosition(const CharT* p) { this->setg(this->eback(), const_cast<CharT*>(p), this->egptr()); }

protected:
    // Seeking within the caller's bytes, so readers can use tellg/seekg.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur)
            base = this->gptr() - this->eback();
        else if (dir == std::ios_base::end)
            base = this->egptr() - this->eback();
        off_type target = base + off;
        if (target < 0 || target > this->egptr() - this->eback()) return pos_type(off_type(-1));
        this->setg(this->eback(), this->eback() + target, this->egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

template <typename CharT, typename Traits = std::char_traits<CharT>>
class BasicIMemStream : public std::basic_istream<CharT, Traits> {
public:
    BasicIMemStream(const CharT* data, std::size_t size)
        : std::basic_istream<CharT, Traits>(nullptr), buf_(data, size), data_(data), size_(size) {
        this->init(&buf_);
    }
    BasicIMemStream(const BasicIMemStream&) = delete;
    BasicIMemStream& operator=(const BasicIMemStream&) = delete;

    const CharT* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    BasicIMemStreamBuf<CharT, Traits> buf_;
    const CharT* data_;
    std::size_t size_;
};

typedef BasicOMemStreamBuf<char> OMemStreamBuf;
typedef BasicOMemStream<char> OMemStream;
typedef BasicIMemStreamBuf<char> IMemStreamBuf;
typedef BasicIMemStream<char> IMemStream;

} // namespace hzm

#endif
