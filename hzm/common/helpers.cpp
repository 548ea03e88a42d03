/*
 * Moves node data between runtime buffers and C++ streams or strings, reads typed creation
 * parameters, computes port widths, walks node sets, and prints and parses vectors as
 * space-separated text. Each failure goes through HZM_CHECK or HZM_THROW, tagged "helpers" plus a
 * number. Every parameter read goes through lookUp, which checks the name and the map before
 * fetching the buffer. The << operators write a container as its element count followed by its
 * elements, and the >> operators read that same layout back.
 */
#include "hzm/common/helpers.hpp"

#include <algorithm>
#include <limits>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

std::string wholeText(IReadBuffer& buf) {
    // A null data pointer gives an empty string whatever the size. The explicit size keeps
    // embedded zero bytes.
    const Byte* data = buf.getData();
    const Size size = buf.getSize();
    return data ? std::string(data, size) : std::string();
}

std::string wholeText(HZM_ReadBuffer* buf) {
    // buf is dereferenced without a check, so it must be non-null.
    const HZM_Byte* data = buf->getData(buf->handle);
    const HZM_Size size = buf->getSize(buf->handle);
    return data ? std::string(data, size) : std::string();
}

std::string firstWord(IReadBuffer& buf) {
    std::stringstream text;
    readBufferIntoStream(text, buf);
    std::string word;
    // Skips leading whitespace and stops at the next whitespace. An empty buffer gives an empty
    // string.
    text >> word;
    return word;
}

void readBufferIntoStream(std::ostream& out, IReadBuffer& in) {
    // This sets the caller's stream to throw on failure from now on, so a failed write raises
    // instead of truncating silently.
    out.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    const Size block = 128;
    std::vector<Byte> scratch(block);
    Size n = block;
    // n is in/out: it asks for 128 bytes and comes back as the count read, and a short block ends
    // the loop. For 300 bytes the reads give 128, 128 and 44. For exactly 256 bytes a third read
    // gives 0 and writes nothing.
    while (n == block) {
        Int32 res = in.read(scratch.data(), n);
        // Any nonzero result, including -1 from a null record, raises here.
        HZM_CHECK(res == 0, "helpers", 50);
        // Stops a buffer that reports more bytes than the scratch holds before out.write reads
        // past it.
        HZM_CHECK(n <= block, "helpers", 51)
            << "readBufferIntoStream(): the buffer read " << n << " bytes into " << block;
        out.write(scratch.data(), static_cast<std::streamsize>(n));
    }
}

static void writeBytesToBuffer(IWriteBuffer& out, const char* data, std::size_t size, bool streamFailed) {
    // A stream that could not grow holds a truncated text: never hand that over as a state.
    HZM_CHECK(!streamFailed, "helpers", 70) << "writeStreamToBuffer(): the stream failed; its text is incomplete";
    // size is size_t while Size is 32-bit, so a text of 2^32 bytes or more would wrap in the cast
    // below.
    HZM_CHECK(size <= std::numeric_limits<Size>::max(), "helpers", 71)
        << "writeStreamToBuffer(): " << size << " bytes do not fit a buffer";
    Int32 res = out.write(data, static_cast<Size>(size));
    HZM_CHECK(res == 0, "helpers", 73) << "Couldn't write to buffer";
}

void writeStreamToBuffer(IWriteBuffer& out, const OMemStream& stream) {
    writeBytesToBuffer(out, stream.data(), stream.size(), stream.fail());
}

void writeStreamToBuffer(IWriteBuffer& out, const std::ostringstream& stream) {
    std::string text = stream.str();
    writeBytesToBuffer(out, text.data(), text.size(), stream.fail());
}

void writeStreamToBuffer(IWriteBuffer& out, const std::string& text) {
    writeBytesToBuffer(out, text.data(), text.size(), false);
}

void MultipleValueWrite(UInt32 dataLen, IWriteBuffer& out, UInt32 index, const Byte* dataP) {
    // Zero-length data writes nothing, not even the header.
    if (dataLen == 0) return;
    // Only the first value written into an empty buffer adds the "<multiple>" header. Two writes
    // give, for example, "<multiple>:0:4:abcd:1:2:xy".
    if (out.getSize() == 0) {
        const std::string hdr("<multiple>");
        HZM_CHECK(0 == out.write(hdr.data(), hdr.size()), "helpers", 108);
    }
    std::ostringstream h;
    h << ":" << index << ":" << dataLen << ":";
    const std::string dataHdrStr = h.str();
    HZM_CHECK(0 == out.write(dataHdrStr.data(), dataHdrStr.size()), "helpers", 115);
    HZM_CHECK(0 == out.write(dataP, dataLen), "helpers", 118);
}

namespace {
// The three numbers handed to the checks: for a null name or map, for a missing parameter, and for
// a failed read.
struct Lines {
    int name, missing, read;
};
Lines uintLines(ParameterLines l) {
    // lyra1 picks one set of numbers; any other ParameterLines value picks the other.
    return l == ParameterLines::lyra1 ? Lines{202, 205, 209} : Lines{186, 189, 193};
}
Lines realLines(ParameterLines l) {
    return l == ParameterLines::lyra1 ? Lines{266, 269, 273} : Lines{250, 253, 257};
}

HZM_ReadBuffer* lookUp(HZM_ParameterMap* params, const char* name, int nameLine, int missingLine) {
    HZM_CHECK(name != NULL, "helpers", nameLine);
    HZM_CHECK(params != NULL, "helpers", nameLine) << "no creation parameters";
    HZM_ReadBuffer* rb = params->get(params->handle, name);
    HZM_CHECK_NOBLANK(rb != NULL, "helpers", missingLine) << " Parameter " << name << " not set.";
    return rb;
}
} // namespace

std::string readStringParameter(HZM_ParameterMap* params, const char* name) {
    HZM_ReadBuffer* rb = lookUp(params, name, 141, 144);
    Size size = rb->getSize(rb->handle);
    const Byte* data = rb->getData(rb->handle);
    // Null data or a zero size gives an empty string.
    return (data && size) ? std::string(data, size) : std::string();
}

namespace {
// A number parameter read by the buffer record's reader; the checks carry the lines in l.
template <class T>
T readNumberParameter(HZM_ParameterMap* params, const char* name, Lines l,
                      int32_t (*HZM_ReadBuffer::*read)(void*, T*)) {
    HZM_ReadBuffer* rb = lookUp(params, name, l.name, l.missing);
    T value = 0;
    // read selects the function-pointer member of the record, which is then called with its
    // handle. value starts at 0; a negative result throws, while zero or positive is accepted.
    if ((rb->*read)(rb->handle, &value) < 0) HZM_THROW("helpers", l.read) << "Failed to read from buffer";
    return value;
}
} // namespace

UInt32 readUIntParameter(HZM_ParameterMap* params, const char* name, ParameterLines lines) {
    return readNumberParameter(params, name, uintLines(lines), &HZM_ReadBuffer::readUInt32);
}

Real readRealParameter(HZM_ParameterMap* params, const char* name, ParameterLines lines) {
    return readNumberParameter(params, name, realLines(lines), &HZM_ReadBuffer::readReal32);
}

// Always uses one fixed set of check numbers; there is no ParameterLines choice.
Int32 readIntParameter(HZM_ParameterMap* params, const char* name) {
    return readNumberParameter(params, name, Lines{153, 156, 160}, &HZM_ReadBuffer::readInt32);
}

UInt32 getInputWidth(HZM_InitialStateInfo* info) {
    HZM_CHECK(info != NULL, "helpers", 297);
    HZM_InputSizeMap* sizes = info->getInputSizes(info->handle);
    HZM_CHECK(sizes != NULL, "helpers", 299) << "getInputWidth(): no input sizes";
    // The width is the sum of the child sizes: count 2 with sizes {64, 32} gives 96. A zero count
    // gives 0.
    HZM_InputSize* in = sizes->get(sizes->handle, "bottomUpIn");
    HZM_CHECK(in != NULL, "helpers", 300) << "getInputWidth(): the node has no input bottomUpIn";
    // A zero count needs no sizes array.
    HZM_CHECK(in->count == 0 || in->sizes != NULL, "helpers", 301) << "getInputWidth(): no child sizes";
    UInt32 width = 0;
    for (UInt32 i = 0; i < in->count; ++i)
        width += in->sizes[i];
    return width;
}

UInt32 getOutputWidth(HZM_InitialStateInfo* info) {
    HZM_CHECK(info != NULL, "helpers", 311);
    HZM_OutputSizeMap* sizes = info->getOutputSizes(info->handle);
    HZM_CHECK(sizes != NULL, "helpers", 313) << "getOutputWidth(): no output sizes";
    // Returns the single value stored for bottomUpOut, with no summing.
    return sizes->get(sizes->handle, "bottomUpOut");
}

NodeSetIterator::NodeSetIterator(const HZM_NodeSet* nodeSet)
    : range_(nullptr), end_(nullptr), first_(0), last_(0), current_(0) {
    // A null set, zero count or null ranges leaves range_ and end_ both null.
    if (nodeSet && nodeSet->count > 0 && nodeSet->ranges) {
        range_ = nodeSet->ranges;
        end_ = nodeSet->ranges + nodeSet->count;
        skipEmpty();
    }
}

void NodeSetIterator::skipEmpty() {
    // Skips ranges with zero count; if every remaining range is empty, range_ reaches end_ and the
    // fields keep their old values.
    while (range_ != end_ && range_->count == 0)
        ++range_;
    if (range_ != end_) {
        first_ = range_->first;
        // last_ is inclusive: first 10 with count 3 walks 10, 11, 12.
        last_ = range_->first + range_->count - 1;
        current_ = first_;
    }
}

void NodeSetIterator::advance() {
    if (atEnd()) return;
    // Ranges {10,2}, {0,0}, {5,1} yield 10, 11, then 5, skipping the empty range.
    if (current_ == last_) {
        ++range_;
        skipEmpty();
    } else {
        ++current_;
    }
}

std::ostream& operator<<(std::ostream& out, const RealSpan& v) {
    // Writes the count, then each element followed by a space: {1.5, 2} gives "2 1.5 2 ".
    out << static_cast<UInt>(v.end - v.begin) << ' ';
    for (const Real* x = v.begin; x < v.end; ++x)
        out << *x << ' ';
    return out;
}

} // namespace hzm

std::ostream& operator<<(std::ostream& out, const std::vector<Real>& v) {
    // Goes through RealSpan so vectors print in the same format as spans.
    return out << hzm::RealSpan{v.data(), v.data() + v.size()};
}

std::ostream& operator<<(std::ostream& out, const std::vector<std::pair<UInt, UInt>>& v) {
    // Each pair is written as two numbers: {(1,2)} gives "1 1 2 ".
    out << static_cast<UInt>(v.size()) << ' ';
    for (const auto& p : v)
        out << p.first << ' ' << p.second << ' ';
    return out;
}

std::ostream& operator<<(std::ostream& out, const std::vector<std::vector<std::pair<UInt, UInt>>>& v) {
    out << static_cast<UInt>(v.size()) << ' ';
    // Writes the outer count, then each inner vector in the pair format, each followed by an extra
    // space.
    for (const auto& inner : v)
        out << inner << ' ';
    return out;
}

// Elements are appended as they are read, so a corrupt count allocates no more than the text holds.
std::istream& operator>>(std::istream& in, std::vector<std::pair<UInt, UInt>>& v) {
    UInt n = 0;
    // If the count can't be read, v is left unchanged and the stream stays failed.
    if (!(in >> n)) return in;
    std::vector<std::pair<UInt, UInt>> read;
    // The reservation is capped at 1024, so a large count costs memory only as pairs actually
    // arrive.
    read.reserve(std::min<UInt>(n, 1024));
    for (UInt i = 0; i < n; ++i) {
        UInt a = 0, b = 0;
        // On short input the loop stops; v gets the pairs read so far and the stream stays failed.
        if (!(in >> a >> b)) break;
        read.emplace_back(a, b);
    }
    v.swap(read);
    return in;
}

std::istream& operator>>(std::istream& in, std::vector<std::vector<std::pair<UInt, UInt>>>& v) {
    UInt n = 0;
    if (!(in >> n)) return in;
    std::vector<std::vector<std::pair<UInt, UInt>>> read;
    read.reserve(std::min<UInt>(n, 1024));
    for (UInt i = 0; i < n; ++i) {
        std::vector<std::pair<UInt, UInt>> inner;
        // A failed inner read stops the outer loop, and the failed inner vector is not appended.
        if (!(in >> inner)) break;
        read.push_back(std::move(inner));
    }
    v.swap(read);
    return in;
}
