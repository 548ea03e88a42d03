// The stand-in's read and write buffers, argument iterators and node sets.
#include "platform/runtime/Runtime.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace hvxrt {

// ---- read buffer ----------------------------------------------------------------------------------

namespace {
// The six characters the C locale treats as white space; token and readByte both skip exactly
// these.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next token (up to white space) from pos, or empty at the end.
std::string token(const std::string& s, std::size_t& pos) {
    // Leading white space is skipped, then the token runs to the next space. For s = "  12 ab" and
    // pos 0, pos moves to 2 and then to 4, and the result is "12". At the end of s the result is
    // empty and pos equals s.size().
    while (pos < s.size() && isSpace(s[pos]))
        ++pos;
    std::size_t start = pos;
    while (pos < s.size() && !isSpace(s[pos]))
        ++pos;
    return s.substr(start, pos - start);
}

template <class T>
bool parseToken(const std::string& t, T& out);

template <>
bool parseToken<int64_t>(const std::string& t, int64_t& out) {
    if (t.empty()) return false;
    // strtoll sets errno only on overflow, so it is cleared first. A non-null *end means
    // characters were left over, so "12x" fails: the whole token must be a number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}
template <>
bool parseToken<uint64_t>(const std::string& t, uint64_t& out) {
    // strtoull accepts a leading minus and negates the value, so "-1" would come back as the
    // largest value. A leading '-' is refused before the call for that reason.
    if (t.empty() || t[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}
template <>
bool parseToken<int32_t>(const std::string& t, int32_t& out) {
    int64_t v;
    // Parsed as 64 bits, then range-checked. "3000000000" parses as int64 but is above the int32
    // maximum, so it fails and out is left unchanged.
    if (!parseToken(t, v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(v);
    return true;
}
template <>
bool parseToken<uint32_t>(const std::string& t, uint32_t& out) {
    uint64_t v;
    if (!parseToken(t, v) || v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
}
// The third argument is only a dummy of type T. It picks strtof or strtod by overload, so
// parseReal can stay one template.
float toReal(const char* s, char** end, float) {
    return std::strtof(s, end);
}
double toReal(const char* s, char** end, double) {
    return std::strtod(s, end);
}
// A whole token as a float or a double.
template <class T>
bool parseReal(const std::string& t, T& out) {
    if (t.empty()) return false;
    char* end = nullptr;
    T v = toReal(t.c_str(), &end, T());
    // Only leftover characters reject a real; errno is not consulted here.
    if (*end) return false;
    out = v;
    return true;
}
template <>
bool parseToken<float>(const std::string& t, float& out) {
    return parseReal(t, out);
}
template <>
bool parseToken<double>(const std::string& t, double& out) {
    return parseReal(t, out);
}
} // namespace

// Static functions stored in the HZM_ReadBuffer record. Each one turns the opaque handle back into
// the ReadBuffer and works on its bytes_ and read position pos_.
struct ReadBufferOps {
    static ReadBuffer* self(void* h) { return static_cast<ReadBuffer*>(h); }
    static void reset(void* h) { self(h)->pos_ = 0; }
    static HZM_Size getSize(void* h) { return static_cast<HZM_Size>(self(h)->bytes_.size()); }
    static const HZM_Byte* getData(void* h) { return self(h)->bytes_.data(); }
    // Skips white space first, so a single-byte read never returns a separator. At the end it
    // returns -1 and pos_ stays at the end.
    static int32_t readByte(void* h, HZM_Byte* v) {
        ReadBuffer* b = self(h);
        while (b->pos_ < b->bytes_.size() && isSpace(b->bytes_[b->pos_]))
            ++b->pos_;
        if (b->pos_ >= b->bytes_.size()) return -1;
        *v = b->bytes_[b->pos_++];
        return 0;
    }
    // Raw read with no skipping. It copies at most what is left, reports the count through *size
    // and returns 0 even when nothing was left. With 10 bytes and pos_ 7, a request for 5 copies 3
    // and sets *size to 3. readBytesCalls_ counts every call.
    static int32_t readBytes(void* h, HZM_Byte* v, HZM_Size* size) {
        ReadBuffer* b = self(h);
        ++b->readBytesCalls_;
        std::size_t left = b->bytes_.size() - b->pos_;
        std::size_t n = *size < left ? *size : left;
        if (n) std::memcpy(v, b->bytes_.data() + b->pos_, n);
        b->pos_ += n;
        *size = static_cast<HZM_Size>(n);
        return 0;
    }
    static int32_t readString(void* h, HZM_Byte** value, HZM_Size* size, HZM_Byte* (*fAlloc)(HZM_Size),
                              void (*)(HZM_Byte*)) {
        ReadBuffer* b = self(h);
        // If the token is empty or an allocation throws, pos_ goes back to start, so a failed read
        // consumes nothing.
        std::size_t start = b->pos_;
        try {
            std::string t = token(b->bytes_, b->pos_);
            if (t.empty()) {
                b->pos_ = start;
                return -1;
            }
            // The buffer holds exactly the token's bytes with no terminator, so callers must use
            // *size. It comes from fAlloc when one is given and from new[] otherwise.
            HZM_Byte* out = fAlloc ? fAlloc(static_cast<HZM_Size>(t.size())) : new HZM_Byte[t.size()];
            std::memcpy(out, t.data(), t.size());
            *value = out;
            *size = static_cast<HZM_Size>(t.size());
        } catch (...) {
            b->pos_ = start;
            return -1;
        }
        return 0;
    }
    template <class T>
    static int32_t readOne(void* h, T* v) {
        ReadBuffer* b = self(h);
        // A failed parse restores pos_. For "12 x", two int32 reads give 12, then -1 with pos_
        // back at 2, just after "12".
        std::size_t start = b->pos_;
        T parsed;
        bool read = false;
        try {
            read = parseToken(token(b->bytes_, b->pos_), parsed);
        } catch (...) {}
        if (!read) {
            b->pos_ = start;
            return -1;
        }
        *v = parsed;
        return 0;
    }
    template <class T>
    static int32_t readMany(void* h, T* v, HZM_Size n) {
        for (HZM_Size i = 0; i < n; ++i)
            if (readOne(h, v + i) != 0) return -1;
        return 0;
    }
};

// The record carries this as its handle, so it is valid only while this object lives at this
// address.
ReadBuffer::ReadBuffer(std::string bytes) : rec_(), bytes_(std::move(bytes)) {
    rec_.reset = &ReadBufferOps::reset;
    rec_.getSize = &ReadBufferOps::getSize;
    rec_.getData = &ReadBufferOps::getData;
    rec_.readByte = &ReadBufferOps::readByte;
    rec_.readBytes = &ReadBufferOps::readBytes;
    rec_.readString = &ReadBufferOps::readString;
    rec_.readInt32 = &ReadBufferOps::readOne<int32_t>;
    rec_.readInt32Array = &ReadBufferOps::readMany<int32_t>;
    rec_.readUInt32 = &ReadBufferOps::readOne<uint32_t>;
    rec_.readUInt32Array = &ReadBufferOps::readMany<uint32_t>;
    rec_.readInt64 = &ReadBufferOps::readOne<int64_t>;
    rec_.readInt64Array = &ReadBufferOps::readMany<int64_t>;
    rec_.readUInt64 = &ReadBufferOps::readOne<uint64_t>;
    rec_.readUInt64Array = &ReadBufferOps::readMany<uint64_t>;
    rec_.readReal32 = &ReadBufferOps::readOne<float>;
    rec_.readReal32Array = &ReadBufferOps::readMany<float>;
    rec_.readReal64 = &ReadBufferOps::readOne<double>;
    rec_.readReal64Array = &ReadBufferOps::readMany<double>;
    rec_.handle = this;
}

// ---- write buffer ---------------------------------------------------------------------------------

struct WriteBufferOps {
    static WriteBuffer* self(void* h) { return static_cast<WriteBuffer*>(h); }
    static HZM_Size getSize(void* h) { return static_cast<HZM_Size>(self(h)->bytes_.size()); }
    static const HZM_Byte* getData(void* h) { return self(h)->bytes_.data(); }
    // The result of the write being made: 0, or the failure it was set to give.
    static int32_t next(WriteBuffer* b) { return b->writes_++ >= b->failFrom_ ? b->failResult_ : 0; }
    // Raw append with no separator, unlike writeText.
    static int32_t writeBytes(void* h, const HZM_Byte* v, HZM_Size n) {
        WriteBuffer* b = self(h);
        if (const int32_t r = next(b)) return r;
        // Called by the plug-in as C functions: a write that finds no memory fails, appending nothing.
        try {
            if (n) b->bytes_.append(v, n);
        } catch (...) {
            return -1;
        }
        return 0;
    }
    static int32_t writeText(WriteBuffer* b, const std::string& text) {
        if (const int32_t r = next(b)) return r;
        try {
            // Values are stored as space-separated tokens with none before the first. Writing 1
            // and then 2 gives "1 2", which the read side's token parsing can split again.
            b->bytes_ += (b->bytes_.empty() ? "" : " ") + text;
        } catch (...) {
            return -1;
        }
        return 0;
    }
    static int32_t writeByte(void* h, HZM_Byte v) {
        try {
            // A single byte is written as a one-character token, so it gets a separating space,
            // while writeBytes gets none.
            return writeText(self(h), std::string(1, v));
        } catch (...) {
            return -1;
        }
    }
    // Raw like writeBytes. After writeInt32(5), writing "ab" gives "5ab", not "5 ab".
    static int32_t writeString(void* h, const HZM_Byte* v, HZM_Size n) { return writeBytes(h, v, n); }
    template <class T>
    static std::string render(T v) {
        // Default stream formatting keeps six significant digits for reals, so 3.14159265 is
        // written as "3.14159".
        std::ostringstream s;
        s << v;
        return s.str();
    }
    template <class T>
    static int32_t writeOne(void* h, T v) {
        try {
            return writeText(self(h), render(v));
        } catch (...) {
            return -1;
        }
    }
    template <class T>
    static int32_t writeMany(void* h, const T* v, HZM_Size n) {
        // Stops at the first nonzero result and returns it. Earlier elements stay written.
        for (HZM_Size i = 0; i < n; ++i)
            if (const int32_t r = writeOne(h, v[i])) return r;
        return 0;
    }
};

// Like the read buffer, the record's handle is this object's address.
WriteBuffer::WriteBuffer() : rec_() {
    rec_.getSize = &WriteBufferOps::getSize;
    rec_.getData = &WriteBufferOps::getData;
    rec_.writeByte = &WriteBufferOps::writeByte;
    rec_.writeBytes = &WriteBufferOps::writeBytes;
    rec_.writeString = &WriteBufferOps::writeString;
    rec_.writeInt32 = &WriteBufferOps::writeOne<int32_t>;
    rec_.writeInt32Array = &WriteBufferOps::writeMany<int32_t>;
    rec_.writeUInt32 = &WriteBufferOps::writeOne<uint32_t>;
    rec_.writeUInt32Array = &WriteBufferOps::writeMany<uint32_t>;
    rec_.writeInt64 = &WriteBufferOps::writeOne<int64_t>;
    rec_.writeInt64Array = &WriteBufferOps::writeMany<int64_t>;
    rec_.writeUInt64 = &WriteBufferOps::writeOne<uint64_t>;
    rec_.writeUInt64Array = &WriteBufferOps::writeMany<uint64_t>;
    rec_.writeReal32 = &WriteBufferOps::writeOne<float>;
    rec_.writeReal32Array = &WriteBufferOps::writeMany<float>;
    rec_.writeReal64 = &WriteBufferOps::writeOne<double>;
    rec_.writeReal64Array = &WriteBufferOps::writeMany<double>;
    rec_.handle = this;
}

// ---- read-buffer iterator -------------------------------------------------------------------------

struct IteratorOps {
    static ReadBufferIterator* self(void* h) { return static_cast<ReadBufferIterator*>(h); }
    static void reset(void* h) { self(h)->cursor_ = 0; }
    // Hands out each item's record once, in order, then null until reset sets the cursor back to
    // 0.
    static HZM_ReadBuffer* next(void* h) {
        ReadBufferIterator* it = self(h);
        if (it->cursor_ >= it->items_.size()) return nullptr;
        return it->items_[it->cursor_++]->record();
    }
};

// Each argument string becomes its own ReadBuffer with its own read position.
ReadBufferIterator::ReadBufferIterator(const std::vector<std::string>& items) : rec_() {
    for (const std::string& s : items)
        items_.emplace_back(new ReadBuffer(s));
    rec_.reset = &IteratorOps::reset;
    rec_.next = &IteratorOps::next;
    rec_.handle = this;
}

NodeSet::NodeSet(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
    : NodeSet(std::vector<std::pair<uint32_t, uint32_t>>(ranges)) {}

NodeSet::NodeSet(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
    for (const auto& r : ranges)
        ranges_.push_back(HZM_NodeSetRange{r.first, r.second});
    sync();
}

} // namespace hvxrt
