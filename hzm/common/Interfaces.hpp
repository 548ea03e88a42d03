// The interfaces through which node types see the runtime (and through which a multi-node
// plays runtime to its own babies). Each one stands for the runtime record of the same name and
// keeps its contract (ownership, lifetime, results): see hzm/common/RuntimeRecords.h.
#ifndef HZM_COMMON_INTERFACES_HPP
#define HZM_COMMON_INTERFACES_HPP

#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

namespace hzm {

class IRange {
public:
    virtual ~IRange() {}
    virtual UInt32 getElementCount() = 0;
    virtual UInt32 getElementSize() = 0;
    virtual Real* begin() = 0;
    virtual Real* end() = 0;
};

class IInputRange : public IRange {};
class IOutputRange : public IRange {};

class IInputRangeMapEntry {
public:
    virtual ~IInputRangeMapEntry() {}
    virtual void reset() = 0;
    virtual IInputRange* next() = 0; // null after the last range
};

class IInputRangeMap {
public:
    virtual ~IInputRangeMap() {}
    virtual void reset() = 0;
    virtual IInputRangeMapEntry* next() = 0;                     // entries in name order
    virtual IInputRangeMapEntry* getEntry(const char* name) = 0; // reset, or null
};

struct OutputRangeMapEntry {
    const char* name;
    IOutputRange* range;
};

class IOutputRangeMap {
public:
    virtual ~IOutputRangeMap() {}
    virtual void reset() = 0;
    virtual const OutputRangeMapEntry* next() = 0;
    virtual IOutputRange* getRange(const char* name) = 0; // or null
};

class IInput {
public:
    virtual ~IInput() {}
    virtual Real* begin(Int32 nodeIdx, Int32 arg) = 0; // node index or -1; arg 0
    virtual Real* end(Int32 nodeIdx) = 0;
    virtual UInt32 query2(Int32 arg) = 0;
    virtual UInt32 query3() = 0;
    virtual UInt32 query5(Int32 arg) = 0;
    virtual UInt32 query4(Int32 arg) = 0;
};

class IOutput {
public:
    virtual ~IOutput() {}
    virtual Real* begin(Int32 nodeIdx) = 0;
    virtual Real* end(Int32 nodeIdx) = 0;
    virtual UInt32 query2(Int32 arg) = 0;
    virtual UInt32 query3() = 0;
};

class IReadBuffer {
public:
    virtual ~IReadBuffer() {}
    virtual void reset() = 0;
    virtual Size getSize() = 0;
    virtual const Byte* getData() = 0;
    virtual Int32 read(Real64* values, Size count) = 0;
    virtual Int32 read(Real64& value) = 0;
    virtual Int32 read(Real32* values, Size count) = 0;
    virtual Int32 read(Real32& value) = 0;
    virtual Int32 read(UInt64* values, Size count) = 0;
    virtual Int32 read(UInt64& value) = 0;
    virtual Int32 read(Int64* values, Size count) = 0;
    virtual Int32 read(Int64& value) = 0;
    virtual Int32 read(UInt32* values, Size count) = 0;
    virtual Int32 read(UInt32& value) = 0;
    virtual Int32 read(Int32* values, Size count) = 0;
    virtual Int32 read(Int32& value) = 0;
    virtual Int32 read(Byte* bytes, Size& size) = 0; // in: room, out: bytes read
    virtual Int32 read(Byte& value) = 0;
    virtual Int32 readString(Byte*& value, Size& size, Byte* (*fAlloc)(Size) = nullptr,
                             void (*fDealloc)(Byte*) = nullptr) = 0;
};

class IWriteBuffer {
public:
    virtual ~IWriteBuffer() {}
    virtual Int32 write(const Real64* values, Size count) = 0;
    virtual Int32 write(Real64 value) = 0;
    virtual Int32 write(const Real32* values, Size count) = 0;
    virtual Int32 write(Real32 value) = 0;
    virtual Int32 write(const UInt64* values, Size count) = 0;
    virtual Int32 write(UInt64 value) = 0;
    virtual Int32 write(const Int64* values, Size count) = 0;
    virtual Int32 write(Int64 value) = 0;
    virtual Int32 write(const UInt32* values, Size count) = 0;
    virtual Int32 write(UInt32 value) = 0;
    virtual Int32 write(const Int32* values, Size count) = 0;
    virtual Int32 write(Int32 value) = 0;
    virtual Int32 write(const Byte* bytes, Size size) = 0; // raw, unchanged
    virtual Int32 write(Byte value) = 0;
    virtual Int32 writeString(const Byte* value, Size size) = 0;
    virtual Size getSize() = 0;
    virtual const Byte* getData() = 0;
};

class IReadBufferIterator {
public:
    virtual ~IReadBufferIterator() {}
    virtual void reset() = 0;
    virtual IReadBuffer* next() = 0; // null after the last
};

class INodeInfo {
public:
    virtual ~INodeInfo() {}
    virtual const char* getNodeType() = 0;
    virtual Int32 getLogLevel() = 0;
    virtual IInput* getInput(const char* name) = 0;   // null when missing
    virtual IOutput* getOutput(const char* name) = 0; // null when missing
    virtual IInputRangeMap* getInputRangeMap() = 0;
    virtual IOutputRangeMap* getOutputRangeMap() = 0;
    virtual IReadBuffer* getState() = 0;
    virtual UInt32 getMNNodeCount() = 0;
    virtual const HZM_NodeLayout* getInputLayout(const char* name) = 0; // one per node, or null
    virtual const UInt32* getOutputLayout(const char* name) = 0;        // one count per node, or null
};

// Implemented by every node type (through NodeBaseTemplate). Failures are exceptions.
class INode {
public:
    virtual ~INode() {}
    virtual void init(INodeInfo& info) = 0;
    virtual void compute() = 0;
    virtual void execute(IReadBufferIterator& args, IWriteBuffer& result, HZM_NodeSet* nodeSet) = 0;
    virtual void getParameter(const char* name, IWriteBuffer& value, HZM_NodeSet* nodeSet) = 0;
    virtual void setParameter(const char* name, IReadBuffer& value, HZM_NodeSet* nodeSet) = 0;
    virtual void saveState(IWriteBuffer& state) = 0;
};

} // namespace hzm

#endif
