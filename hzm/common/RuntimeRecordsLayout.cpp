// Compile-time checks of the runtime records: member order on every build, and on a 32-bit
// build the exact byte sizes and offsets of the wire format.
#include <cstddef>

#include "hzm/common/RuntimeRecords.h"

namespace {

// Fails the build unless member a sits at a lower byte offset than member b in T. It checks only
// their relative order, so padding or a change in width between the two still passes. The message
// is pasted from the names, for example "HZM_NodeSpec: inputs before outputCount".
#define HZM_ORDER(T, a, b) static_assert(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)
// Pins member m to w pointer widths from the start of T. For example, HZM_WORD(HZM_ReadBuffer,
// readString, 5) demands offset 20 on a 32-bit build and 40 on a 64-bit build. It only holds for
// records whose earlier members are all pointer-wide, which is why the checks below fall into two
// groups.
#define HZM_WORD(T, m, w) static_assert(offsetof(T, m) == (w) * sizeof(void*), #T "." #m " is word " #w)
// Pins the whole size of T to n pointer widths, so adding, removing or widening any member breaks
// the build. For example, 19 words for HZM_ReadBuffer is 76 bytes on 32-bit and 152 on 64-bit.
#define HZM_WORDS(T, n) static_assert(sizeof(T) == (n) * sizeof(void*), #T " has " #n " words")

// Records made only of pointer-wide members: word w at w pointer widths on every platform.
HZM_WORDS(HZM_ReadBuffer, 19);
// reset is word 0, the first member. Words 1, 2 and 4 are not named in these checks, so their
// place is held only by the neighbouring checks and the size check.
HZM_WORD(HZM_ReadBuffer, reset, 0);
HZM_WORD(HZM_ReadBuffer, readByte, 3);
HZM_WORD(HZM_ReadBuffer, readString, 5);
HZM_WORD(HZM_ReadBuffer, readInt32, 6);
HZM_WORD(HZM_ReadBuffer, readUInt32, 8);
HZM_WORD(HZM_ReadBuffer, readInt64, 10);
HZM_WORD(HZM_ReadBuffer, readUInt64, 12);
HZM_WORD(HZM_ReadBuffer, readReal32, 14);
// readReal64Array at word 17 and handle at 18 make handle the last of the 19 words. The wrappers
// pass this handle as the first argument of every call through the record.
HZM_WORD(HZM_ReadBuffer, readReal64Array, 17);
HZM_WORD(HZM_ReadBuffer, handle, 18);

// Eighteen words with handle last at word 17; words 0 and 1 are not named here.
HZM_WORDS(HZM_WriteBuffer, 18);
HZM_WORD(HZM_WriteBuffer, writeByte, 2);
HZM_WORD(HZM_WriteBuffer, writeBytes, 3);
HZM_WORD(HZM_WriteBuffer, writeInt32, 5);
HZM_WORD(HZM_WriteBuffer, writeUInt32, 7);
HZM_WORD(HZM_WriteBuffer, writeInt64, 9);
HZM_WORD(HZM_WriteBuffer, writeUInt64, 11);
HZM_WORD(HZM_WriteBuffer, writeReal32, 13);
HZM_WORD(HZM_WriteBuffer, writeReal64, 15);
HZM_WORD(HZM_WriteBuffer, handle, 17);

// In every small record here whose handle is checked, it is the last word: 2 of 3, 4 of 5, 3 of 4,
// 6 of 7 and 4 of 5.
HZM_WORDS(HZM_ReadBufferIterator, 3);
HZM_WORD(HZM_ReadBufferIterator, handle, 2);
HZM_WORDS(HZM_Range, 5);
HZM_WORD(HZM_Range, getElementCount, 2);
HZM_WORD(HZM_Range, handle, 4);
HZM_WORDS(HZM_InputRangeMapEntry, 4);
HZM_WORD(HZM_InputRangeMapEntry, name, 2);
HZM_WORDS(HZM_InputRangeMap, 4);
HZM_WORD(HZM_InputRangeMap, handle, 3);
HZM_WORDS(HZM_OutputRangeMap, 4);
// Only the size of this entry is pinned, not the place of any member in it.
HZM_WORDS(HZM_OutputRangeMapEntry, 2);
HZM_WORDS(HZM_Input, 7);
HZM_WORD(HZM_Input, query4, 4);
HZM_WORD(HZM_Input, handle, 6);
HZM_WORDS(HZM_Output, 5);
HZM_WORD(HZM_Output, handle, 4);

// Thirteen words, which is 52 bytes on 32-bit; the 32-bit block checks that figure again in bytes.
HZM_WORDS(HZM_NodeInfo, 13);
HZM_WORD(HZM_NodeInfo, getNodeType, 1);
HZM_WORD(HZM_NodeInfo, getInput, 3);
HZM_WORD(HZM_NodeInfo, getInputRangeMap, 5);
HZM_WORD(HZM_NodeInfo, getOutputRangeMap, 6);
HZM_WORD(HZM_NodeInfo, getState, 8);
HZM_WORD(HZM_NodeInfo, getMNNodeCount, 9);
HZM_WORD(HZM_NodeInfo, getOutputLayout, 11);
HZM_WORD(HZM_NodeInfo, handle, 12);

HZM_WORDS(HZM_InitialStateInfo, 6);
HZM_WORD(HZM_InitialStateInfo, getInputSizes, 1);
HZM_WORD(HZM_InitialStateInfo, getParameters, 3);
HZM_WORD(HZM_InitialStateInfo, getInputLayouts, 4);
HZM_WORD(HZM_InitialStateInfo, handle, 5);
HZM_WORDS(HZM_InputSizeMap, 4);
HZM_WORD(HZM_InputSizeMap, get, 2);
HZM_WORDS(HZM_OutputSizeMap, 4);
HZM_WORD(HZM_OutputSizeMap, get, 2);
HZM_WORDS(HZM_ParameterMap, 4);
HZM_WORD(HZM_ParameterMap, get, 2);
HZM_WORDS(HZM_LayoutMap, 4);
HZM_WORD(HZM_LayoutMap, getNodeCount, 0);
HZM_WORD(HZM_LayoutMap, get, 1);

// static_assert is also valid at class scope, so these checks bind exactly as the namespace-scope
// ones do.
struct _HZM_NodeCheck {
    HZM_WORDS(_HZM_Node, 8);
    HZM_WORD(_HZM_Node, init, 0);
    HZM_WORD(_HZM_Node, saveState, 5);
    HZM_WORD(_HZM_Node, nodeInfo, 6);
    HZM_WORD(_HZM_Node, reportError, 7);
};
// These two records get a single word check each and no size check, so members after context or
// reportError can change without breaking the build.
HZM_WORD(HZM_NodeCreationInfo, context, 1);
HZM_WORD(HZM_NodeContext, reportError, 6);

HZM_WORDS(HZM_NodeTypeRecord, 7);
HZM_WORD(HZM_NodeTypeRecord, createNode, 2);
HZM_WORD(HZM_NodeTypeRecord, destroyNode, 3);
HZM_WORD(HZM_NodeTypeRecord, createInitialState, 4);
HZM_WORD(HZM_NodeTypeRecord, getNodeSpec, 5);
// word6 is the last of the seven words, putting the record at 28 bytes on 32-bit.
HZM_WORD(HZM_NodeTypeRecord, word6, 6);

HZM_WORDS(HZM_PlatformServices, 12);
HZM_WORD(HZM_PlatformServices, log, 2);
HZM_WORD(HZM_PlatformServices, logTrace, 3);
HZM_WORD(HZM_PlatformServices, logWarning, 4);
HZM_WORD(HZM_PlatformServices, logError, 5);
// seed and registerNodeType are the last two of twelve words. Words 6 to 9 are not named in these
// checks.
HZM_WORD(HZM_PlatformServices, seed, 10);
HZM_WORD(HZM_PlatformServices, registerNodeType, 11);

// Records that mix 32-bit integers with pointers: member order everywhere.
HZM_ORDER(HZM_NodeLayout, count, ranges);
// For HZM_InputSize the order is runtimeOnly0, count, sizes; getInputWidth reads count and then
// indexes sizes.
HZM_ORDER(HZM_InputSize, runtimeOnly0, count);
HZM_ORDER(HZM_InputSize, count, sizes);
HZM_ORDER(HZM_NodeSet, count, ranges);
HZM_ORDER(HZM_NodeSetRange, first, count);
// Each check pins one pair of neighbours. Chained together, they force all ten members into
// exactly this order, from description through parameters.
HZM_ORDER(HZM_NodeSpec, description, multiNode);
HZM_ORDER(HZM_NodeSpec, multiNode, inputCount);
HZM_ORDER(HZM_NodeSpec, inputCount, inputs);
HZM_ORDER(HZM_NodeSpec, inputs, outputCount);
HZM_ORDER(HZM_NodeSpec, outputCount, outputs);
HZM_ORDER(HZM_NodeSpec, outputs, commandCount);
HZM_ORDER(HZM_NodeSpec, commandCount, commands);
HZM_ORDER(HZM_NodeSpec, commands, parameterCount);
HZM_ORDER(HZM_NodeSpec, parameterCount, parameters);
HZM_ORDER(HZM_InputSpec, name, dataType);
HZM_ORDER(HZM_InputSpec, dataType, description);
HZM_ORDER(HZM_InputSpec, description, runtimeOption);
HZM_ORDER(HZM_InputSpec, runtimeOption, runtimeFlag);
HZM_ORDER(HZM_OutputSpec, name, dataType);
HZM_ORDER(HZM_OutputSpec, dataType, description);
HZM_ORDER(HZM_CommandSpec, name, description);
HZM_ORDER(HZM_ParameterSpec, name, dataType);
HZM_ORDER(HZM_ParameterSpec, dataType, elementCount);
HZM_ORDER(HZM_ParameterSpec, elementCount, description);
HZM_ORDER(HZM_ParameterSpec, description, constraints);
HZM_ORDER(HZM_ParameterSpec, constraints, defaultValue);
HZM_ORDER(HZM_ParameterSpec, defaultValue, accessMode);

#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit wire format, byte for byte.
static_assert(sizeof(HZM_NodeSpec) == 40, "HZM_NodeSpec is 40 bytes");
// This block is compiled only where UINTPTR_MAX is 32 bits. The offsets step by 4, from multiNode
// at 4 to parameters at 36, so together with the 40-byte size each member fills exactly one 4-byte
// slot with no padding.
static_assert(offsetof(HZM_NodeSpec, multiNode) == 4 && offsetof(HZM_NodeSpec, inputCount) == 8 &&
                  offsetof(HZM_NodeSpec, inputs) == 12 && offsetof(HZM_NodeSpec, outputCount) == 16 &&
                  offsetof(HZM_NodeSpec, outputs) == 20 && offsetof(HZM_NodeSpec, commandCount) == 24 &&
                  offsetof(HZM_NodeSpec, commands) == 28 && offsetof(HZM_NodeSpec, parameterCount) == 32 &&
                  offsetof(HZM_NodeSpec, parameters) == 36,
              "HZM_NodeSpec offsets");
// Twenty bytes is five 4-byte slots: name, dataType, description, runtimeOption and runtimeFlag.
static_assert(sizeof(HZM_InputSpec) == 20, "HZM_InputSpec is 20 bytes");
static_assert(offsetof(HZM_InputSpec, dataType) == 4 && offsetof(HZM_InputSpec, description) == 8 &&
                  offsetof(HZM_InputSpec, runtimeOption) == 12 && offsetof(HZM_InputSpec, runtimeFlag) == 16,
              "HZM_InputSpec offsets");
static_assert(sizeof(HZM_OutputSpec) == 12 && offsetof(HZM_OutputSpec, dataType) == 4 &&
                  offsetof(HZM_OutputSpec, description) == 8,
              "HZM_OutputSpec layout");
static_assert(sizeof(HZM_CommandSpec) == 8 && offsetof(HZM_CommandSpec, description) == 4, "HZM_CommandSpec layout");
// Twenty-eight bytes is seven 4-byte slots, with accessMode last at offset 24.
static_assert(sizeof(HZM_ParameterSpec) == 28, "HZM_ParameterSpec is 28 bytes");
static_assert(offsetof(HZM_ParameterSpec, dataType) == 4 && offsetof(HZM_ParameterSpec, elementCount) == 8 &&
                  offsetof(HZM_ParameterSpec, description) == 12 && offsetof(HZM_ParameterSpec, constraints) == 16 &&
                  offsetof(HZM_ParameterSpec, defaultValue) == 20 && offsetof(HZM_ParameterSpec, accessMode) == 24,
              "HZM_ParameterSpec offsets");
// These repeat the word counts in bytes: 19 × 4 = 76 and 18 × 4 = 72.
static_assert(sizeof(HZM_ReadBuffer) == 76 && sizeof(HZM_WriteBuffer) == 72, "buffer records");
static_assert(sizeof(HZM_ReadBufferIterator) == 12 && sizeof(HZM_Range) == 20, "iterator and range records");
static_assert(sizeof(HZM_InputRangeMapEntry) == 16 && sizeof(HZM_InputRangeMap) == 16 &&
                  sizeof(HZM_OutputRangeMap) == 16 && sizeof(HZM_OutputRangeMapEntry) == 8,
              "range map records");
static_assert(sizeof(HZM_Input) == 28 && sizeof(HZM_Output) == 20, "input and output records");
// getState at 32 is word 8 and handle at 48 is word 12, which agrees with the word checks for a
// 4-byte pointer.
static_assert(sizeof(HZM_NodeInfo) == 52 && offsetof(HZM_NodeInfo, getState) == 32 &&
                  offsetof(HZM_NodeInfo, handle) == 48,
              "HZM_NodeInfo layout");
static_assert(sizeof(HZM_NodeLayout) == 8 && offsetof(HZM_NodeLayout, ranges) == 4, "HZM_NodeLayout layout");
static_assert(sizeof(HZM_InitialStateInfo) == 24, "HZM_InitialStateInfo is 24 bytes");
// runtimeOnly0 at 0, count at 4 and sizes at 8 give three 4-byte slots.
static_assert(sizeof(HZM_InputSize) == 12 && offsetof(HZM_InputSize, count) == 4 && offsetof(HZM_InputSize, sizes) == 8,
              "input-size record layout");
static_assert(sizeof(HZM_InputSizeMap) == 16 && sizeof(HZM_OutputSizeMap) == 16 && sizeof(HZM_ParameterMap) == 16 &&
                  sizeof(HZM_LayoutMap) == 16,
              "creation maps");
static_assert(sizeof(HZM_NodeSet) == 8 && offsetof(HZM_NodeSet, ranges) == 4 && sizeof(HZM_NodeSetRange) == 8,
              "node set layout");
// Thirty-two bytes is 8 words; nodeInfo at 24 is word 6 and reportError at 28 is word 7.
static_assert(sizeof(_HZM_Node) == 32 && offsetof(_HZM_Node, nodeInfo) == 24 && offsetof(_HZM_Node, reportError) == 28,
              "_HZM_Node layout");
static_assert(sizeof(HZM_NodeTypeRecord) == 28 && offsetof(HZM_NodeTypeRecord, createNode) == 8 &&
                  offsetof(HZM_NodeTypeRecord, getNodeSpec) == 20,
              "HZM_NodeTypeRecord layout");
// Forty-eight bytes is 12 words. log at 8 is word 2, logError at 20 is word 5, seed at 40 is word
// 10 and registerNodeType at 44 is word 11.
static_assert(sizeof(HZM_PlatformServices) == 48 && offsetof(HZM_PlatformServices, log) == 8 &&
                  offsetof(HZM_PlatformServices, logError) == 20 && offsetof(HZM_PlatformServices, seed) == 40 &&
                  offsetof(HZM_PlatformServices, registerNodeType) == 44,
              "HZM_PlatformServices layout");
#endif

} // namespace
