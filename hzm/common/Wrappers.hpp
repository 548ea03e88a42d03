// Wrappers that implement the interfaces over the runtime's records. Built by the node entry
// points (NodeBaseTemplate); node types only see the interfaces. A wrapper over a null buffer
// record answers -1 to reads and writes (single reads: 0, value untouched).
#ifndef HZM_COMMON_WRAPPERS_HPP
#define HZM_COMMON_WRAPPERS_HPP

#include <map>
#include <string>
#include <vector>

#include "hzm/common/Interfaces.hpp"

namespace hzm {

// Holds the record pointer without owning it. Copies share the record, which lets
// ReadBufferIteratorWrapper keep these by value in a vector.
class ReadBufferWrapper : public IReadBuffer {
public:
    explicit ReadBufferWrapper(HZM_ReadBuffer* rb) : rb_(rb) {}
    void reset() override;
    Size getSize() override;
    const Byte* getData() override;
    Int32 read(Real64* values, Size count) override;
    Int32 read(Real64& value) override;
    Int32 read(Real32* values, Size count) override;
    Int32 read(Real32& value) override;
    Int32 read(UInt64* values, Size count) override;
    Int32 read(UInt64& value) override;
    Int32 read(Int64* values, Size count) override;
    Int32 read(Int64& value) override;
    Int32 read(UInt32* values, Size count) override;
    Int32 read(UInt32& value) override;
    Int32 read(Int32* values, Size count) override;
    Int32 read(Int32& value) override;
    Int32 read(Byte* bytes, Size& size) override;
    Int32 read(Byte& value) override;
    Int32 readString(Byte*& value, Size& size, Byte* (*fAlloc)(Size), void (*fDealloc)(Byte*)) override;
    // Gives the raw record back to code that calls its function pointers directly.
    HZM_ReadBuffer* record() const { return rb_; }

private:
    // May be null; every method in Wrappers.cpp tests it before calling through.
    HZM_ReadBuffer* rb_;
};

// On a null record every method returns -1, except getSize, which returns 0, and getData, which
// returns null.
class WriteBufferWrapper : public IWriteBuffer {
public:
    explicit WriteBufferWrapper(HZM_WriteBuffer* wb) : wb_(wb) {}
    Int32 write(const Real64* values, Size count) override;
    Int32 write(Real64 value) override;
    Int32 write(const Real32* values, Size count) override;
    Int32 write(Real32 value) override;
    Int32 write(const UInt64* values, Size count) override;
    Int32 write(UInt64 value) override;
    Int32 write(const Int64* values, Size count) override;
    Int32 write(Int64 value) override;
    Int32 write(const UInt32* values, Size count) override;
    Int32 write(UInt32 value) override;
    Int32 write(const Int32* values, Size count) override;
    Int32 write(Int32 value) override;
    Int32 write(const Byte* bytes, Size size) override;
    Int32 write(Byte value) override;
    Int32 writeString(const Byte* value, Size size) override;
    Size getSize() override;
    const Byte* getData() override;

private:
    HZM_WriteBuffer* wb_;
};

// A snapshot of the runtime iterator taken at construction; next() hands out pointers into that
// snapshot.
class ReadBufferIteratorWrapper : public IReadBufferIterator {
public:
    explicit ReadBufferIteratorWrapper(HZM_ReadBufferIterator* it);
    void reset() override { cursor_ = 0; }
    IReadBuffer* next() override;

private:
    // Index of the next buffer to hand out; next() post-increments it and reset() sets it back to
    // 0.
    UInt32 cursor_;
    std::vector<ReadBufferWrapper> buffers_;
};

// An input or an output range over the runtime's range record.
template <class Range>
class RangeWrapper : public Range {
public:
    // r_ is never checked, so this must wrap a non-null range record.
    explicit RangeWrapper(HZM_Range* r) : r_(r) {}
    UInt32 getElementCount() override { return r_->getElementCount(r_->handle); }
    UInt32 getElementSize() override { return r_->getElementSize(r_->handle); }
    // The record's begin and end are cast from untyped pointers, and the elements are read as
    // Real.
    Real* begin() override { return static_cast<Real*>(r_->begin(r_->handle)); }
    Real* end() override { return static_cast<Real*>(r_->end(r_->handle)); }

private:
    HZM_Range* r_;
};

using InputRangeWrapper = RangeWrapper<IInputRange>;
using OutputRangeWrapper = RangeWrapper<IOutputRange>;

// Copies its ranges at construction and is then stored by value in InputRangeMapWrapper's map.
class InputRangeMapEntryWrapper : public IInputRangeMapEntry {
public:
    explicit InputRangeMapEntryWrapper(HZM_InputRangeMapEntry* entry);
    void reset() override { cursor_ = 0; }
    IInputRange* next() override;
    const char* name() const { return name_; }

private:
    // Borrowed pointer taken from the runtime record; it may be null.
    const char* name_;
    UInt32 cursor_;
    std::vector<InputRangeWrapper> ranges_;
};

// Copying is deleted because cursor_ is an iterator into entries_; a copy would keep an iterator
// into the source's map.
class InputRangeMapWrapper : public IInputRangeMap {
public:
    explicit InputRangeMapWrapper(HZM_InputRangeMap* map);
    InputRangeMapWrapper(const InputRangeMapWrapper&) = delete;
    InputRangeMapWrapper& operator=(const InputRangeMapWrapper&) = delete;
    void reset() override { cursor_ = entries_.begin(); }
    IInputRangeMapEntry* next() override;
    IInputRangeMapEntry* getEntry(const char* name) override;

private:
    typedef std::map<std::string, InputRangeMapEntryWrapper> Map;
    // Declared before entries_, so it cannot be initialized from entries_ in the initializer list;
    // the constructor assigns it in its body.
    Map::iterator cursor_;
    Map entries_;
};

class OutputRangeMapWrapper : public IOutputRangeMap {
public:
    // An entry's range pointer always points at the entry's own wrapper, also in copies.
    struct Entry : OutputRangeMapEntry {
        OutputRangeWrapper wrapper;
        // range is set in the body because the base part is built before wrapper exists.
        Entry(const char* n, HZM_Range* r) : OutputRangeMapEntry{n, nullptr}, wrapper(r) { range = &wrapper; }
        Entry(const Entry& o) : OutputRangeMapEntry{o.name, nullptr}, wrapper(o.wrapper) { range = &wrapper; }
        Entry& operator=(const Entry& o) {
            name = o.name;
            wrapper = o.wrapper;
            range = &wrapper;
            return *this;
        }
    };

    explicit OutputRangeMapWrapper(HZM_OutputRangeMap* map);
    OutputRangeMapWrapper(const OutputRangeMapWrapper&) = delete;
    OutputRangeMapWrapper& operator=(const OutputRangeMapWrapper&) = delete;
    void reset() override { cursor_ = entries_.begin(); }
    const OutputRangeMapEntry* next() override;
    IOutputRange* getRange(const char* name) override;

private:
    typedef std::map<std::string, Entry> Map;
    Map::iterator cursor_;
    Map entries_;
};

// Forwards each argument unchanged after the handle. in_ is never checked, so it must be non-null;
// NodeInfoWrapper only builds these from non-null records.
class InputWrapper : public IInput {
public:
    explicit InputWrapper(HZM_Input* in) : in_(in) {}
    Real* begin(Int32 nodeIdx, Int32 arg) override { return in_->begin(in_->handle, nodeIdx, arg); }
    Real* end(Int32 nodeIdx) override { return in_->end(in_->handle, nodeIdx); }
    UInt32 query2(Int32 arg) override { return in_->query2(in_->handle, arg); }
    UInt32 query3() override { return in_->query3(in_->handle); }
    UInt32 query5(Int32 arg) override { return in_->query5(in_->handle, arg); }
    UInt32 query4(Int32 arg) override { return in_->query4(in_->handle, arg); }

private:
    HZM_Input* in_;
};

// Forwards to the output record in the same way; out_ must be non-null.
class OutputWrapper : public IOutput {
public:
    explicit OutputWrapper(HZM_Output* out) : out_(out) {}
    Real* begin(Int32 nodeIdx) override { return out_->begin(out_->handle, nodeIdx); }
    Real* end(Int32 nodeIdx) override { return out_->end(out_->handle, nodeIdx); }
    UInt32 query2(Int32 arg) override { return out_->query2(out_->handle, arg); }
    UInt32 query3() override { return out_->query3(out_->handle); }

private:
    HZM_Output* out_;
};

// Copying is deleted because the destructor deletes the cached port wrappers; two copies would
// delete the same pointers.
class NodeInfoWrapper : public INodeInfo {
public:
    explicit NodeInfoWrapper(HZM_NodeInfo* info);
    NodeInfoWrapper(const NodeInfoWrapper&) = delete;
    NodeInfoWrapper& operator=(const NodeInfoWrapper&) = delete;
    ~NodeInfoWrapper() override;

    const char* getNodeType() override { return info_->getNodeType(info_->handle); }
    Int32 getLogLevel() override { return info_->getLogLevel(info_->handle); }
    IInput* getInput(const char* name) override;
    IOutput* getOutput(const char* name) override;
    // These return addresses of members, which stay valid for as long as this wrapper lives.
    IInputRangeMap* getInputRangeMap() override { return &inputRangeMap_; }
    IOutputRangeMap* getOutputRangeMap() override { return &outputRangeMap_; }
    IReadBuffer* getState() override { return &state_; }
    UInt32 getMNNodeCount() override { return info_->getMNNodeCount(info_->handle); }
    // Layout lookups are neither cached nor checked: name goes to the runtime as given, null
    // included.
    const HZM_NodeLayout* getInputLayout(const char* name) override {
        return info_->getInputLayout(info_->handle, name);
    }
    const UInt32* getOutputLayout(const char* name) override { return info_->getOutputLayout(info_->handle, name); }

private:
    HZM_NodeInfo* info_;
    // Raw pointers owned by this object and deleted in the destructor; a null record is never
    // stored.
    std::map<std::string, InputWrapper*> inputs_;
    std::map<std::string, OutputWrapper*> outputs_;
    InputRangeMapWrapper inputRangeMap_;
    OutputRangeMapWrapper outputRangeMap_;
    // Built from whatever getState returns. If that is null, reads answer -1 as on any null
    // buffer.
    ReadBufferWrapper state_;
};

} // namespace hzm

#endif
