/*
 * Gives each baby Lyra1Node a runtime held in memory: text read and write buffers over memory
 * streams, range maps whose ranges point into the multi-node's input and output buffers, and a
 * node info that holds them. babySlicesOf turns the parent's bottomUpIn layouts and bottomUpOut
 * counts into one baby's input ranges and output share. The BabyNodeInfo constructor builds its
 * maps from those slices, and hasSlicesOf recomputes them to test whether the maps it already has
 * still match a new parent. Ranges and the state buffer borrow memory they do not own, so the
 * multi-node's buffers and the state bytes must outlive them. memStreamWriteBuffer wraps an output
 * memory stream in a runtime write-buffer record that accepts only raw bytes.
 */
#include "plugins/pallidex/Lyra1MultiNodeHelpers.hpp"

#include <string>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"

namespace {
const char* const kFile = "Lyra1MultiNodeHelpers";
} // namespace

// ---- write buffer ---------------------------------------------------------------------------------

MyWriteBuffer::MyWriteBuffer() {
    // With these bits set a failed insert throws; writeOne turns that into -1, while the raw byte
    // write lets it escape.
    exceptions(std::ios::failbit | std::ios::badbit);
}

template <class T>
Int32 MyWriteBuffer::writeOne(T value) {
    std::ostream& s = *this;
    try {
        // The blank goes before every value but the first, so Int32 writes of 1, 2 and 3 give "1 2
        // 3" with no trailing blank; a Byte write inserts its character the same way.
        if (size() > 0) s << ' ';
        s << value;
    } catch (...) {
        return -1;
    }
    return 0;
}

template <class T>
Int32 MyWriteBuffer::writeMany(const T* values, hzm::Size count) {
    // Each value's result is dropped, so a failure part way leaves the earlier values written and
    // still returns 0.
    for (hzm::Size i = 0; i < count; ++i)
        writeOne(values[i]);
    return 0;
}

Int32 MyWriteBuffer::write(const Real64* values, hzm::Size count) {
    return writeMany(values, count);
}
Int32 MyWriteBuffer::write(Real64 value) {
    return writeOne(value);
}
Int32 MyWriteBuffer::write(const Real32* values, hzm::Size count) {
    return writeMany(values, count);
}
Int32 MyWriteBuffer::write(Real32 value) {
    return writeOne(value);
}
Int32 MyWriteBuffer::write(const UInt64* values, hzm::Size count) {
    return writeMany(values, count);
}
Int32 MyWriteBuffer::write(UInt64 value) {
    return writeOne(value);
}
Int32 MyWriteBuffer::write(const Int64* values, hzm::Size count) {
    return writeMany(values, count);
}
Int32 MyWriteBuffer::write(Int64 value) {
    return writeOne(value);
}
Int32 MyWriteBuffer::write(const UInt32* values, hzm::Size count) {
    return writeMany(values, count);
}
Int32 MyWriteBuffer::write(UInt32 value) {
    return writeOne(value);
}
Int32 MyWriteBuffer::write(const Int32* values, hzm::Size count) {
    return writeMany(values, count);
}
Int32 MyWriteBuffer::write(Int32 value) {
    return writeOne(value);
}
Int32 MyWriteBuffer::write(Byte value) {
    return writeOne(value);
}

Int32 MyWriteBuffer::write(const Byte* bytes, hzm::Size size) {
    // Raw bytes get no separator, so they follow the last text value directly.
    if (size > 0) std::ostream::write(bytes, size);
    return 0;
}

Int32 MyWriteBuffer::writeString(const Byte*, hzm::Size) {
    HZM_THROW(kFile, 181) << "not implemented";
}

hzm::Size MyWriteBuffer::getSize() {
    return hzm::Size(size());
}

const Byte* MyWriteBuffer::getData() {
    return data();
}

// ---- read buffer ----------------------------------------------------------------------------------

MyReadBuffer::MyReadBuffer(const Byte* data, hzm::Size size) : stream_(data, size) {
    // A failed extraction throws here; readOne catches that and decides by the flags instead.
    stream_.exceptions(std::ios::failbit | std::ios::badbit);
}

void MyReadBuffer::reset() {
    HZM_THROW(kFile, 44) << "not implemented";
}

hzm::Size MyReadBuffer::getSize() {
    return hzm::Size(stream_.size());
}

const Byte* MyReadBuffer::getData() {
    return stream_.data();
}

// A failed extraction leaves the value as it was and only the end-of-file flag set, so one bad
// token does not fail every later read.
template <class T>
Int32 MyReadBuffer::readOne(T& value) {
    // Once the end has been reached, every later typed read returns 1 without touching value.
    if (stream_.eof()) return 1;
    // Parsing into a copy keeps value unchanged on failure, since a failed numeric extraction
    // stores zero into its target.
    T parsed = value;
    try {
        stream_ >> parsed;
    } catch (...) {}
    if (!stream_.fail()) {
        value = parsed;
        return 0;
    }
    const bool atEnd = stream_.eof();
    // Clearing failbit keeps later reads possible, and eofbit is kept so that a read finding only
    // white space left answers 1, as does every read after it; for "12 " the first Int32 read
    // gives 12 and 0, the second gives 1.
    stream_.clear(atEnd ? std::ios::eofbit : std::ios::goodbit);
    return atEnd ? 1 : -1;
}

template <class T>
Int32 MyReadBuffer::readMany(T* values, hzm::Size count) {
    for (hzm::Size i = 0; i < count; ++i)
        readOne(values[i]);
    return 0;
}

Int32 MyReadBuffer::read(Real64* values, hzm::Size count) {
    return readMany(values, count);
}
Int32 MyReadBuffer::read(Real64& value) {
    return readOne(value);
}
Int32 MyReadBuffer::read(Real32* values, hzm::Size count) {
    return readMany(values, count);
}
Int32 MyReadBuffer::read(Real32& value) {
    return readOne(value);
}
Int32 MyReadBuffer::read(UInt64* values, hzm::Size count) {
    return readMany(values, count);
}
Int32 MyReadBuffer::read(UInt64& value) {
    return readOne(value);
}
Int32 MyReadBuffer::read(Int64* values, hzm::Size count) {
    return readMany(values, count);
}
Int32 MyReadBuffer::read(Int64& value) {
    return readOne(value);
}
Int32 MyReadBuffer::read(UInt32* values, hzm::Size count) {
    return readMany(values, count);
}
Int32 MyReadBuffer::read(UInt32& value) {
    return readOne(value);
}
Int32 MyReadBuffer::read(Int32* values, hzm::Size count) {
    return readMany(values, count);
}
Int32 MyReadBuffer::read(Int32& value) {
    return readOne(value);
}
Int32 MyReadBuffer::read(Byte& value) {
    return readOne(value);
}

// Straight from the stream buffer: a short read only marks the end, it sets no failure.
Int32 MyReadBuffer::read(Byte* bytes, hzm::Size& size) {
    // Only a lost stream refuses; an end or parse failure left by an earlier read does not stop
    // the raw copy.
    if (stream_.bad()) {
        size = 0;
        return -1;
    }
    // sgetn copies from wherever the last formatted read stopped, which is before any blank that
    // followed its token, and skips nothing.
    const std::streamsize got = size > 0 ? stream_.rdbuf()->sgetn(bytes, size) : 0;
    if (got < std::streamsize(size)) stream_.setstate(std::ios::eofbit);
    // Asking 16 bytes with 10 left copies 10, sets the end flag, and reports size 10 with result
    // 0.
    size = hzm::Size(got);
    return 0;
}

Int32 MyReadBuffer::readString(Byte*&, hzm::Size&, Byte* (*)(hzm::Size), void (*)(Byte*)) {
    HZM_THROW(kFile, 74) << "not implemented";
}

// ---- range maps -----------------------------------------------------------------------------------

hzm::IInputRange* BabyInputRangeMapEntry::next() {
    // Ranges come out in layout order, then nullptr until reset rewinds the cursor.
    if (cursor_ >= ranges_.size()) return nullptr;
    return ranges_[cursor_++].get();
}

void BabyInputRangeMap::reset() {
    HZM_THROW(kFile, 385) << "not used";
}

hzm::IInputRangeMapEntry* BabyInputRangeMap::next() {
    HZM_THROW(kFile, 386) << "not used";
}

hzm::IInputRangeMapEntry* BabyInputRangeMap::getEntry(const char* name) {
    HZM_CHECK(name != NULL, kFile, 387);
    // Only bottomUpIn exists for a baby; any other name fails the check.
    HZM_CHECK(std::string(name) == "bottomUpIn", kFile, 388);
    return &entry_;
}

void BabyOutputRangeMap::reset() {
    HZM_THROW(kFile, 443) << "not used";
}

const hzm::OutputRangeMapEntry* BabyOutputRangeMap::next() {
    HZM_THROW(kFile, 444) << "not used";
}

hzm::IOutputRange* BabyOutputRangeMap::getRange(const char* name) {
    HZM_CHECK(name != NULL, kFile, 445);
    HZM_CHECK(std::string(name) == "bottomUpOut", kFile, 446);
    return &range_;
}

// ---- node info ------------------------------------------------------------------------------------

void babySlicesOf(hzm::INodeInfo& parent, UInt babyIdx, UInt inputCount, UInt outputCount, hzm::Serving serving,
                  BabySlices& slices) {
    // The serving mode only chooses how a refused check fails; with Serving::keep it raises
    // hzm::NotServed.
    HZM_SERVES(serving, babyIdx < parent.getMNNodeCount(), kFile, 84);

    const HZM_NodeLayout* inputLayouts = parent.getInputLayout("bottomUpIn");
    const UInt32* outputCounts = parent.getOutputLayout("bottomUpOut");
    // A lone node without layouts has one child over the whole input, and the whole output.
    const UInt32 wholeInput[2] = {0, inputCount};
    HZM_NodeLayout single = {1, wholeInput};
    // If either layout is missing both are replaced, so the lone node reads the range (0,
    // inputCount) and owns all outputCount elements; outputCounts then points at the parameter,
    // which lives only for this call.
    if (inputLayouts == NULL || outputCounts == NULL) {
        HZM_SERVES(serving, parent.getMNNodeCount() == 1, kFile, 97);
        inputLayouts = &single;
        outputCounts = &outputCount;
    }

    const HZM_NodeLayout& layout = inputLayouts[babyIdx];
    // ranges holds count pairs of (first element, element count), flattened.
    HZM_SERVES(serving, layout.count == 0 || layout.ranges != NULL, kFile, 100)
        << "Lyra1MultiNodeHelpers: layout of node " << babyIdx << " names " << layout.count << " ranges but holds none";
    // Cleared first so a reused slices object keeps no ranges from an earlier call.
    slices.input.clear();
    for (UInt32 k = 0; k < layout.count; ++k) {
        const UInt64 first = layout.ranges[2 * k], count = layout.ranges[2 * k + 1];
        // The sum is taken in 64 bits so it cannot wrap; with 100 input elements the range (90,
        // 20) ends at 110 and is refused.
        HZM_SERVES(serving, first + count <= inputCount, kFile, 101)
            << "Lyra1MultiNodeHelpers: input range " << k << " of node " << babyIdx << " (" << first << ", " << count
            << ") lies past the " << inputCount << " input elements";
        slices.input.emplace_back(UInt(first), UInt(count));
    }

    // The babies' outputs lie back to back in node order.
    UInt64 offset = 0;
    // Output counts {4, 6, 5} put baby 2 at offset 10, ending at 15, which needs outputCount of at
    // least 15.
    for (UInt k = 0; k < babyIdx; ++k)
        offset += outputCounts[k];
    const UInt64 end = offset + outputCounts[babyIdx];
    HZM_SERVES(serving, end <= outputCount, kFile, 102)
        << "Lyra1MultiNodeHelpers: output share of node " << babyIdx << " ends at " << end << ", past the "
        << outputCount << " output elements";
    slices.outputFirst = UInt(offset);
    slices.outputCount = outputCounts[babyIdx];
}

BabyNodeInfo::BabyNodeInfo(hzm::INodeInfo& parent, UInt babyIdx, const Byte* state, hzm::Size stateSize,
                           Real* inputBuffer, Real* outputBuffer, UInt inputCount, UInt outputCount)
    : nodeType_("Lyra1Node"), logLevel_(parent.getLogLevel()) {
    BabySlices slices;
    // Slicing runs before any map is built, so a refused layout throws with nothing allocated yet.
    babySlicesOf(parent, babyIdx, inputCount, outputCount, hzm::Serving::load, slices);
    inputMap_.reset(new BabyInputRangeMap);
    for (const std::pair<UInt, UInt>& r : slices.input) {
        // Each range points into the shared input buffer; nothing is copied, so overlapping
        // layouts give babies overlapping views.
        std::unique_ptr<BabyInputRange> range(new BabyInputRange(inputBuffer + r.first, r.second));
        inputMap_->entry_.ranges_.push_back(std::move(range));
    }
    outputMap_.reset(new BabyOutputRangeMap(outputBuffer + slices.outputFirst, slices.outputCount));
    // The state buffer reads the caller's bytes in place until dropState releases it.
    state_.reset(new MyReadBuffer(state, stateSize));
}

bool BabyNodeInfo::hasSlicesOf(hzm::INodeInfo& parent, UInt babyIdx, Real* inputBuffer, Real* outputBuffer,
                               UInt inputCount, UInt outputCount) const {
    BabySlices slices;
    babySlicesOf(parent, babyIdx, inputCount, outputCount, hzm::Serving::keep, slices);
    const std::vector<std::unique_ptr<BabyInputRange>>& ranges = inputMap_->entry_.ranges_;
    // Pointers are compared, not contents: equal slices over a moved or reallocated buffer count
    // as different.
    if (slices.input.size() != ranges.size()) return false;
    for (size_t k = 0; k < ranges.size(); ++k)
        if (ranges[k]->first_ != inputBuffer + slices.input[k].first || ranges[k]->count_ != slices.input[k].second)
            return false;
    const BabyOutputRange& out = outputMap_->range_;
    return out.first_ == outputBuffer + slices.outputFirst && out.count_ == slices.outputCount;
}

hzm::IInput* BabyNodeInfo::getInput(const char*) {
    HZM_THROW(kFile, 485) << "not implemented";
}

hzm::IOutput* BabyNodeInfo::getOutput(const char*) {
    HZM_THROW(kFile, 486) << "not implemented";
}

// ---- write-buffer record over a memory stream -------------------------------------------------------

namespace {
template <class T>
Int32 refuseOne(void*, T) {
    return -1;
}
template <class T>
Int32 refuseMany(void*, const T*, HZM_Size) {
    return -1;
}
} // namespace

hzm::Size memStreamGetSize(void* stream) {
    return hzm::Size(static_cast<hzm::OMemStream*>(stream)->size());
}

const Byte* memStreamGetData(void* stream) {
    return static_cast<hzm::OMemStream*>(stream)->data();
}

Int32 memStreamWriteBytes(void* stream, const Byte* bytes, hzm::Size size) {
    hzm::OMemStream& s = *static_cast<hzm::OMemStream*>(stream);
    try {
        // Caught so no exception crosses the record's plain function pointer; a failure that only
        // sets flags is caught by the good() check below.
        if (size > 0) s.write(bytes, size);
    } catch (...) {
        return -1;
    }
    return s.good() ? 0 : -1;
}

HZM_WriteBuffer memStreamWriteBuffer(hzm::OMemStream& stream) {
    HZM_WriteBuffer rec;
    rec.getSize = &memStreamGetSize;
    rec.getData = &memStreamGetData;
    rec.writeByte = &refuseOne<HZM_Byte>;
    rec.writeBytes = &memStreamWriteBytes;
    rec.writeString = &refuseMany<HZM_Byte>;
    rec.writeInt32 = &refuseOne<int32_t>;
    rec.writeInt32Array = &refuseMany<int32_t>;
    rec.writeUInt32 = &refuseOne<uint32_t>;
    rec.writeUInt32Array = &refuseMany<uint32_t>;
    rec.writeInt64 = &refuseOne<int64_t>;
    rec.writeInt64Array = &refuseMany<int64_t>;
    rec.writeUInt64 = &refuseOne<uint64_t>;
    rec.writeUInt64Array = &refuseMany<uint64_t>;
    rec.writeReal32 = &refuseOne<float>;
    rec.writeReal32Array = &refuseMany<float>;
    rec.writeReal64 = &refuseOne<double>;
    rec.writeReal64Array = &refuseMany<double>;
    // The record keeps only the stream's address, so the stream must outlive every use of rec.
    rec.handle = &stream;
    return rec;
}
