/*
 * Builds a node type's message prefixes, and reads a setter's value as unsigned or real. When the
 * read does not return 0, a check fails carrying the context and the declaration's texts.
 */
#include "hzm/common/NodeTables.hpp"

namespace hzm {

// Each prefix is the type name plus a fixed phrase. For example, "SpatialPoolerNode" gives set
// "SpatialPoolerNode, while setting parameter: ". file keeps the pointer given, so its text must
// outlive the context.
NodeContext::NodeContext(const char* nodeType)
    : file(nodeType), init(std::string(nodeType) + ", in init: "),
      load(std::string(nodeType) + ", while loading state: "), save(std::string(nodeType) + ", while saving state: "),
      compute(std::string(nodeType) + ", while computing: "),
      set(std::string(nodeType) + ", while setting parameter: "),
      get(std::string(nodeType) + ", while getting parameter: "),
      exec(std::string(nodeType) + ", while executing command: "),
      switchMode(std::string(nodeType) + ", while switching to flash inference: ") {}

// The unnamed second argument only selects this overload. The value starts at 0, and the failure
// message shows whatever it holds after the read.
UInt32 readSetValue(IReadBuffer& buf, UInt32, const NodeContext& ctx, const ReadFailure& failure) {
    UInt32 int_param = 0;
    HZM_CHECK(buf.read(int_param) == 0, ctx.file, failure.line)
        << ctx.set << failure.before << int_param << failure.after;
    return int_param;
}

Real32 readSetValue(IReadBuffer& buf, Real32, const NodeContext& ctx, const ReadFailure& failure) {
    Real32 float_param = 0;
    HZM_CHECK(buf.read(float_param) == 0, ctx.file, failure.line)
        << ctx.set << failure.before << float_param << failure.after;
    return float_param;
}

} // namespace hzm
