// The in-memory runtime a Lyra1MultiNode plays to its babies (one Lyra1Node per runtime node):
// node info, read and write buffers and range maps over slices of the multi-node's own input,
// output and state, implementing the same interfaces as the runtime's wrappers.
//
//   MyWriteBuffer out;  baby.saveState(out);  use(out.getData(), out.getSize());
//   MyReadBuffer in(bytes, count);            // reads the caller's bytes in place
//   BabyNodeInfo info(parentInfo, babyIdx, stateBytes, stateCount, inputBuffer, outputBuffer,
//                     inputCount, outputCount);   baby.init(info);  info.dropState();
//   hzm::OMemStream s;  HZM_WriteBuffer rec = memStreamWriteBuffer(s);   // for createInitialState
//
// Typed writes render decimal text, one blank before each value unless the buffer is empty. A
// single-value write returns -1 on a stream failure; an array write writes each value that way
// and always returns 0. Single-value reads return 0, 1 at the end of the bytes, -1 on a parse
// error; array reads always 0. Neither raises. Every range points into the multi-node's buffers,
// which outlive the info.
#ifndef PLUGINS_PALLIDEX_LYRA1_MULTI_NODE_HELPERS_HPP
#define PLUGINS_PALLIDEX_LYRA1_MULTI_NODE_HELPERS_HPP

#include <memory>
#include <utility>
#include <vector>

#include "hzm/common/Interfaces.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

class MyWriteBuffer : public hzm::IWriteBuffer, private hzm::OMemStream {
public:
    MyWriteBuffer();
    Int32 write(const Real64* values, hzm::Size count) override;
    Int32 write(Real64 value) override;
    Int32 write(const Real32* values, hzm::Size count) override;
    Int32 write(Real32 value) override;
    Int32 write(const UInt64* values, hzm::Size count) override;
    Int32 write(UInt64 value) override;
    Int32 write(const Int64* values, hzm::Size count) override;
    Int32 write(Int64 value) override;
    Int32 write(const UInt32* values, hzm::Size count) override;
    Int32 write(UInt32 value) override;
    Int32 write(const Int32* values, hzm::Size count) override;
    Int32 write(Int32 value) override;
    Int32 write(const Byte* bytes, hzm::Size size) override; // raw; a stream failure raises
    Int32 write(Byte value) override;
    Int32 writeString(const Byte* value, hzm::Size size) override;
    hzm::Size getSize() override;
    const Byte* getData() override; // valid until the next write

private:
    template <class T>
    Int32 writeOne(T value);
    template <class T>
    Int32 writeMany(const T* values, hzm::Size count);
};

class MyReadBuffer : public hzm::IReadBuffer {
public:
    // The bytes stay the caller's and must outlive the buffer.
    MyReadBuffer(const Byte* data, hzm::Size size);
    void reset() override;
    hzm::Size getSize() override;
    const Byte* getData() override;
    Int32 read(Real64* values, hzm::Size count) override;
    Int32 read(Real64& value) override;
    Int32 read(Real32* values, hzm::Size count) override;
    Int32 read(Real32& value) override;
    Int32 read(UInt64* values, hzm::Size count) override;
    Int32 read(UInt64& value) override;
    Int32 read(Int64* values, hzm::Size count) override;
    Int32 read(Int64& value) override;
    Int32 read(UInt32* values, hzm::Size count) override;
    Int32 read(UInt32& value) override;
    Int32 read(Int32* values, hzm::Size count) override;
    Int32 read(Int32& value) override;
    Int32 read(Byte* bytes, hzm::Size& size) override;
    Int32 read(Byte& value) override; // the next character that is not white space
    Int32 readString(Byte*& value, hzm::Size& size, Byte* (*fAlloc)(hzm::Size), void (*fDealloc)(Byte*)) override;

private:
    template <class T>
    Int32 readOne(T& value);
    template <class T>
    Int32 readMany(T* values, hzm::Size count);

    hzm::IMemStream stream_;
};

// A run of elements of one of the multi-node's buffers.
template <class Range>
struct BabyRange : Range {
    BabyRange(Real* first, UInt count) : first_(first), count_(count) {}
    UInt32 getElementCount() override { return count_; }
    UInt32 getElementSize() override { return UInt32(sizeof(Real)); }
    Real* begin() override { return first_; }
    Real* end() override { return first_ + count_; }

    Real* first_;
    UInt count_;
};

typedef BabyRange<hzm::IInputRange> BabyInputRange;
typedef BabyRange<hzm::IOutputRange> BabyOutputRange;

struct BabyInputRangeMapEntry : hzm::IInputRangeMapEntry {
    void reset() override { cursor_ = 0; }
    hzm::IInputRange* next() override;

    UInt cursor_ = 0;
    std::vector<std::unique_ptr<BabyInputRange>> ranges_;
};

struct BabyInputRangeMap : hzm::IInputRangeMap {
    void reset() override;
    hzm::IInputRangeMapEntry* next() override;
    hzm::IInputRangeMapEntry* getEntry(const char* name) override; // the entry, not reset

    BabyInputRangeMapEntry entry_;
};

struct BabyOutputRangeMap : hzm::IOutputRangeMap {
    BabyOutputRangeMap(Real* first, UInt count) : range_(first, count) {}
    void reset() override;
    const hzm::OutputRangeMapEntry* next() override;
    hzm::IOutputRange* getRange(const char* name) override;

    BabyOutputRange range_;
};

// Where baby babyIdx's slices lie in the multi-node's buffers: its input ranges as (first
// element, element count), and its share of the output.
struct BabySlices {
    std::vector<std::pair<UInt, UInt>> input;
    UInt outputFirst = 0;
    UInt outputCount = 0;
};

// The slices the parent's layouts give baby babyIdx over buffers of inputCount and outputCount
// elements; a slice past them fails its check (asked with Serving::keep: hzm::NotServed).
void babySlicesOf(hzm::INodeInfo& parent, UInt babyIdx, UInt inputCount, UInt outputCount, hzm::Serving serving,
                  BabySlices& slices);

struct BabyNodeInfo : hzm::INodeInfo {
    // Slices the parent's layouts of bottomUpIn and bottomUpOut for baby babyIdx. The buffers
    // hold inputCount and outputCount elements; every slice must lie within them.
    BabyNodeInfo(hzm::INodeInfo& parent, UInt babyIdx, const Byte* state, hzm::Size stateSize, Real* inputBuffer,
                 Real* outputBuffer, UInt inputCount, UInt outputCount);
    BabyNodeInfo(const BabyNodeInfo&) = delete;
    BabyNodeInfo& operator=(const BabyNodeInfo&) = delete;

    const char* getNodeType() override { return nodeType_; }
    Int32 getLogLevel() override { return logLevel_; }
    hzm::IInput* getInput(const char* name) override;
    hzm::IOutput* getOutput(const char* name) override;
    hzm::IInputRangeMap* getInputRangeMap() override { return inputMap_.get(); }
    hzm::IOutputRangeMap* getOutputRangeMap() override { return outputMap_.get(); }
    hzm::IReadBuffer* getState() override { return state_.get(); }
    UInt32 getMNNodeCount() override { return 1; }
    const HZM_NodeLayout* getInputLayout(const char*) override { return nullptr; }
    const UInt32* getOutputLayout(const char*) override { return nullptr; }

    // The state slice is only needed by the baby's init.
    void dropState() { state_.reset(); }

    // Whether the parent's layouts give baby babyIdx the slices this info has, over the same
    // buffers; hzm::NotServed wherever the constructor would refuse them.
    bool hasSlicesOf(hzm::INodeInfo& parent, UInt babyIdx, Real* inputBuffer, Real* outputBuffer, UInt inputCount,
                     UInt outputCount) const;

    const char* nodeType_;
    Int32 logLevel_;
    std::unique_ptr<BabyInputRangeMap> inputMap_;
    std::unique_ptr<BabyOutputRangeMap> outputMap_;
    std::unique_ptr<MyReadBuffer> state_;
};

// An HZM_WriteBuffer record over an output memory stream: getSize, getData and writeBytes work
// on the stream; every other word answers -1.
hzm::Size memStreamGetSize(void* stream);
const Byte* memStreamGetData(void* stream);
Int32 memStreamWriteBytes(void* stream, const Byte* bytes, hzm::Size size);
HZM_WriteBuffer memStreamWriteBuffer(hzm::OMemStream& stream);

#endif
