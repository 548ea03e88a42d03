/*
 * Adapts the runtime's C records to the hzm interfaces by calling each record's function pointer
 * with the record's own handle as the first argument. The buffer wrappers check for a null record
 * and answer fixed values instead of calling through. The iterator and range-map wrappers drain
 * the runtime's iterator once, in their constructor, into containers they own. After that they
 * serve next() from their own cursor and never touch the runtime iterator again. NodeInfoWrapper
 * fetches its range maps and state buffer once at construction. It builds input and output
 * wrappers lazily, caches them by name and deletes them in its destructor.
 */
#include "hzm/common/Wrappers.hpp"

namespace hzm {

// ---- ReadBufferWrapper ------------------------------------------------------------------------

void ReadBufferWrapper::reset() {
    // A null record makes reset a no-op.
    if (rb_) rb_->reset(rb_->handle);
}
Size ReadBufferWrapper::getSize() {
    return rb_ ? rb_->getSize(rb_->handle) : 0;
}
const Byte* ReadBufferWrapper::getData() {
    return rb_ ? rb_->getData(rb_->handle) : nullptr;
}

// Expands to an array read through Fn##Array (for example readReal64 becomes readReal64Array) and
// a single-value read through Fn. On a null record the array read returns -1 and the single read
// returns 0 without touching value.
#define HZM_READ_PAIR(Type, Fn)                                                                                        \
    Int32 ReadBufferWrapper::read(Type* values, Size count) {                                                          \
        return rb_ ? rb_->Fn##Array(rb_->handle, values, count) : -1;                                                  \
    }                                                                                                                  \
    Int32 ReadBufferWrapper::read(Type& value) {                                                                       \
        return rb_ ? rb_->Fn(rb_->handle, &value) : 0;                                                                 \
    }

HZM_READ_PAIR(Real64, readReal64)
HZM_READ_PAIR(Real32, readReal32)
HZM_READ_PAIR(UInt64, readUInt64)
HZM_READ_PAIR(Int64, readInt64)
HZM_READ_PAIR(UInt32, readUInt32)
HZM_READ_PAIR(Int32, readInt32)
#undef HZM_READ_PAIR

Int32 ReadBufferWrapper::read(Byte* bytes, Size& size) {
    // size is in/out: on entry it is the room in bytes, and after the runtime call it is the
    // number read. A null record sets it to 0 and returns -1.
    if (!rb_) {
        size = 0;
        return -1;
    }
    return rb_->readBytes(rb_->handle, bytes, &size);
}

Int32 ReadBufferWrapper::read(Byte& value) {
    return rb_ ? rb_->readByte(rb_->handle, &value) : 0;
}

// value and size are passed by address so the runtime call can set them. The fAlloc/fDealloc pair
// is passed through unchanged.
Int32 ReadBufferWrapper::readString(Byte*& value, Size& size, Byte* (*fAlloc)(Size), void (*fDealloc)(Byte*)) {
    if (!rb_) {
        value = nullptr;
        size = 0;
        return -1;
    }
    return rb_->readString(rb_->handle, &value, &size, fAlloc, fDealloc);
}

// ---- WriteBufferWrapper: a null record answers -1 ------------------------------------------------

#define HZM_WRITE_PAIR(Type, Fn)                                                                                       \
    Int32 WriteBufferWrapper::write(const Type* values, Size count) {                                                  \
        return wb_ ? wb_->Fn##Array(wb_->handle, values, count) : -1;                                                  \
    }                                                                                                                  \
    Int32 WriteBufferWrapper::write(Type value) {                                                                      \
        return wb_ ? wb_->Fn(wb_->handle, value) : -1;                                                                 \
    }

HZM_WRITE_PAIR(Real64, writeReal64)
HZM_WRITE_PAIR(Real32, writeReal32)
HZM_WRITE_PAIR(UInt64, writeUInt64)
HZM_WRITE_PAIR(Int64, writeInt64)
HZM_WRITE_PAIR(UInt32, writeUInt32)
HZM_WRITE_PAIR(Int32, writeInt32)
#undef HZM_WRITE_PAIR

Int32 WriteBufferWrapper::write(const Byte* bytes, Size size) {
    return wb_ ? wb_->writeBytes(wb_->handle, bytes, size) : -1;
}
Int32 WriteBufferWrapper::write(Byte value) {
    return wb_ ? wb_->writeByte(wb_->handle, value) : -1;
}
Int32 WriteBufferWrapper::writeString(const Byte* value, Size size) {
    return wb_ ? wb_->writeString(wb_->handle, value, size) : -1;
}
Size WriteBufferWrapper::getSize() {
    return wb_ ? wb_->getSize(wb_->handle) : 0;
}
const Byte* WriteBufferWrapper::getData() {
    return wb_ ? wb_->getData(wb_->handle) : nullptr;
}

// ---- iterators and range maps --------------------------------------------------------------------

ReadBufferIteratorWrapper::ReadBufferIteratorWrapper(HZM_ReadBufferIterator* it) : cursor_(0) {
    // A null iterator gives an empty wrapper whose next() returns null at once.
    if (!it) return;
    // Rewinding first makes the copy start from the first buffer, even if the runtime iterator was
    // walked before.
    it->reset(it->handle);
    while (HZM_ReadBuffer* rb = it->next(it->handle))
        buffers_.push_back(ReadBufferWrapper(rb));
}

IReadBuffer* ReadBufferIteratorWrapper::next() {
    // Past the last buffer this returns null; reset() sets the cursor back to 0 to replay the same
    // buffers.
    if (cursor_ >= buffers_.size()) return nullptr;
    // Returns the address of a vector element. It stays valid because buffers_ is never changed
    // after the constructor.
    return &buffers_[cursor_++];
}

// The name pointer is stored as given, not copied. entry must be non-null because it is used
// without a check.
InputRangeMapEntryWrapper::InputRangeMapEntryWrapper(HZM_InputRangeMapEntry* entry) : name_(entry->name), cursor_(0) {
    entry->reset(entry->handle);
    while (HZM_Range* r = entry->next(entry->handle))
        ranges_.push_back(InputRangeWrapper(r));
}

IInputRange* InputRangeMapEntryWrapper::next() {
    if (cursor_ >= ranges_.size()) return nullptr;
    return &ranges_[cursor_++];
}

InputRangeMapWrapper::InputRangeMapWrapper(HZM_InputRangeMap* map) {
    if (map) {
        map->reset(map->handle);
        while (HZM_InputRangeMapEntry* e = map->next(map->handle)) {
            // A null name is keyed as the empty string. Only the first entry for each name is
            // kept, so next() yields one entry per name, in key order rather than runtime order.
            std::string name = e->name ? e->name : "";
            if (entries_.find(name) == entries_.end()) entries_.emplace(name, InputRangeMapEntryWrapper(e));
        }
    }
    // Set after filling; on an empty map begin equals end, so next() returns null straight away.
    cursor_ = entries_.begin();
}

IInputRangeMapEntry* InputRangeMapWrapper::next() {
    if (cursor_ == entries_.end()) return nullptr;
    IInputRangeMapEntry* e = &cursor_->second;
    ++cursor_;
    return e;
}

IInputRangeMapEntry* InputRangeMapWrapper::getEntry(const char* name) {
    if (!name) return nullptr;
    Map::iterator it = entries_.find(name);
    if (it == entries_.end()) return nullptr;
    // Rewinds the entry's own range cursor, so each lookup starts at its first range. next() does
    // not do this.
    it->second.reset();
    return &it->second;
}

OutputRangeMapWrapper::OutputRangeMapWrapper(HZM_OutputRangeMap* map) {
    if (map) {
        map->reset(map->handle);
        while (HZM_OutputRangeMapEntry* e = map->next(map->handle)) {
            std::string name = e->name ? e->name : "";
            // Entry's copy constructor re-points range at its own wrapper, so the copy stored in
            // the map node points inside that node.
            if (entries_.find(name) == entries_.end()) entries_.emplace(name, Entry(e->name, e->range));
        }
    }
    cursor_ = entries_.begin();
}

const OutputRangeMapEntry* OutputRangeMapWrapper::next() {
    if (cursor_ == entries_.end()) return nullptr;
    const OutputRangeMapEntry* e = &cursor_->second;
    ++cursor_;
    return e;
}

IOutputRange* OutputRangeMapWrapper::getRange(const char* name) {
    if (!name) return nullptr;
    Map::iterator it = entries_.find(name);
    // The returned pointer is the address of the wrapper held in the map node. It stays valid as
    // long as this map wrapper does.
    return it == entries_.end() ? nullptr : it->second.range;
}

// ---- NodeInfoWrapper ---------------------------------------------------------------------------

NodeInfoWrapper::NodeInfoWrapper(HZM_NodeInfo* info)
    : info_(info), inputRangeMap_(info->getInputRangeMap(info->handle)),
      outputRangeMap_(info->getOutputRangeMap(info->handle)), state_(info->getState(info->handle)) {
    // info is dereferenced in the initializer list, so it must be non-null. These resets leave
    // both cursors at the first entry, as the constructors already do.
    inputRangeMap_.reset();
    outputRangeMap_.reset();
}

NodeInfoWrapper::~NodeInfoWrapper() {
    // Each cached port wrapper was created with new in cachedPort and is owned only by this map.
    for (auto& kv : inputs_)
        delete kv.second;
    for (auto& kv : outputs_)
        delete kv.second;
}

namespace {
// The wrapper kept for the port of that name, made on the first ask from the record that fetch
// gives (null where the runtime has no such port, or the name is null).
template <class Wrapper, class Fetch>
Wrapper* cachedPort(std::map<std::string, Wrapper*>& ports, const char* name, Fetch fetch) {
    // A null name returns null without calling fetch.
    if (!name) return nullptr;
    auto it = ports.find(name);
    // A cached hit means repeated asks for the same name return the same pointer.
    if (it != ports.end()) return it->second;
    auto* record = fetch(name);
    // A missing port is not cached, so every later ask for it calls the runtime again.
    if (!record) return nullptr;
    Wrapper* w = new Wrapper(record);
    // If storing in the map throws, the new wrapper is freed before rethrowing, so nothing leaks.
    try {
        ports[name] = w;
    } catch (...) {
        delete w;
        throw;
    }
    return w;
}
} // namespace

IInput* NodeInfoWrapper::getInput(const char* name) {
    return cachedPort(inputs_, name, [this](const char* n) { return info_->getInput(info_->handle, n); });
}

IOutput* NodeInfoWrapper::getOutput(const char* name) {
    return cachedPort(outputs_, name, [this](const char* n) { return info_->getOutput(info_->handle, n); });
}

} // namespace hzm
