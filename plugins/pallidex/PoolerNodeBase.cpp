/*
 * Works out the segment size a pooler node's creation falls back to, preferring the input layout
 * map over the child size map and giving 1 when neither names "bottomUpIn", and writes the
 * finished creation state text in one raw write.
 */
#include "plugins/pallidex/PoolerNodeBase.hpp"

UInt defaultSegmentSize(HZM_InitialStateInfo* info) {
    HZM_LayoutMap* layouts = info->getInputLayouts ? info->getInputLayouts(info->handle) : nullptr;
    if (layouts != nullptr) {
        const HZM_NodeLayout* l = layouts->get(layouts->handle, "bottomUpIn");
        return l != nullptr && l[0].count > 0 && l[0].ranges != nullptr ? l[0].ranges[1] : 1;
    }
    HZM_InputSizeMap* sizes = info->getInputSizes(info->handle);
    // A map without an entry for the input names no child: nothing to dereference.
    const HZM_InputSize* in = sizes ? sizes->get(sizes->handle, "bottomUpIn") : nullptr;
    return in != nullptr && in->count > 0 && in->sizes != nullptr ? in->sizes[0] : 1;
}

Int32 writeCreatedState(HZM_WriteBuffer* state, const hzm::OMemStream& text) {
    // A write result of 0 becomes 1, the creation success value; any other result becomes -1.
    return state->writeBytes(state->handle, text.data(), hzm::Size(text.size())) == 0 ? 1 : -1;
}
