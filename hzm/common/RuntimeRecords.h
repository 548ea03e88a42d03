/* Records exchanged between the plug-in and the node runtime.
 *
 * Each record is a plain C struct: function pointers in wire order, then the handle, which is
 * passed first to every function of the record (the platform-services functions take none).
 * Words the plug-in never uses, and words that only carry a constant, are uintptr_t so every
 * member stays one pointer wide. On a 32-bit build every record has the original byte layout
 * (RuntimeRecordsLayout.cpp asserts it); on 64-bit only the member order is the same.
 * Buffer functions return 0 on success and a negative code on error.
 */
#ifndef HZM_COMMON_RUNTIME_RECORDS_H
#define HZM_COMMON_RUNTIME_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HZM_Size;
typedef char HZM_Byte;
typedef float HZM_Real;

/* (file name, line, message): the runtime's log functions and the node error-report function. */
typedef void (*HZM_LogFunction)(const char* file, int32_t line, const char* message);

/* ---- buffers ---------------------------------------------------------------------------- */

typedef struct HZM_ReadBuffer {
    void (*reset)(void* handle);
    HZM_Size (*getSize)(void* handle);
    const HZM_Byte* (*getData)(void* handle);
    int32_t (*readByte)(void* handle, HZM_Byte* value);
    int32_t (*readBytes)(void* handle, HZM_Byte* value, HZM_Size* size); /* in: room, out: read */
    int32_t (*readString)(void* handle, HZM_Byte** value, HZM_Size* size, HZM_Byte* (*fAlloc)(HZM_Size),
                          void (*fDealloc)(HZM_Byte*));
    int32_t (*readInt32)(void* handle, int32_t* value);
    int32_t (*readInt32Array)(void* handle, int32_t* values, HZM_Size count);
    int32_t (*readUInt32)(void* handle, uint32_t* value);
    int32_t (*readUInt32Array)(void* handle, uint32_t* values, HZM_Size count);
    int32_t (*readInt64)(void* handle, int64_t* value);
    int32_t (*readInt64Array)(void* handle, int64_t* values, HZM_Size count);
    int32_t (*readUInt64)(void* handle, uint64_t* value);
    int32_t (*readUInt64Array)(void* handle, uint64_t* values, HZM_Size count);
    int32_t (*readReal32)(void* handle, float* value);
    int32_t (*readReal32Array)(void* handle, float* values, HZM_Size count);
    int32_t (*readReal64)(void* handle, double* value);
    int32_t (*readReal64Array)(void* handle, double* values, HZM_Size count);
    void* handle;
} HZM_ReadBuffer;

/* Typed writes append the value as decimal text, preceded by one blank unless the buffer is
 * still empty; writeBytes appends the bytes unchanged. */
typedef struct HZM_WriteBuffer {
    HZM_Size (*getSize)(void* handle);
    const HZM_Byte* (*getData)(void* handle);
    int32_t (*writeByte)(void* handle, HZM_Byte value);
    int32_t (*writeBytes)(void* handle, const HZM_Byte* value, HZM_Size size);
    int32_t (*writeString)(void* handle, const HZM_Byte* value, HZM_Size size);
    int32_t (*writeInt32)(void* handle, int32_t value);
    int32_t (*writeInt32Array)(void* handle, const int32_t* values, HZM_Size count);
    int32_t (*writeUInt32)(void* handle, uint32_t value);
    int32_t (*writeUInt32Array)(void* handle, const uint32_t* values, HZM_Size count);
    int32_t (*writeInt64)(void* handle, int64_t value);
    int32_t (*writeInt64Array)(void* handle, const int64_t* values, HZM_Size count);
    int32_t (*writeUInt64)(void* handle, uint64_t value);
    int32_t (*writeUInt64Array)(void* handle, const uint64_t* values, HZM_Size count);
    int32_t (*writeReal32)(void* handle, float value);
    int32_t (*writeReal32Array)(void* handle, const float* values, HZM_Size count);
    int32_t (*writeReal64)(void* handle, double value);
    int32_t (*writeReal64Array)(void* handle, const double* values, HZM_Size count);
    void* handle;
} HZM_WriteBuffer;

typedef struct HZM_ReadBufferIterator {
    void (*reset)(void* handle);
    HZM_ReadBuffer* (*next)(void* handle); /* null after the last */
    void* handle;
} HZM_ReadBufferIterator;

/* ---- ranges, inputs, outputs ------------------------------------------------------------ */

typedef struct HZM_Range {
    void* (*begin)(void* handle);
    void* (*end)(void* handle);
    uint32_t (*getElementCount)(void* handle);
    uint32_t (*getElementSize)(void* handle);
    void* handle;
} HZM_Range;

typedef struct HZM_InputRangeMapEntry {
    void (*reset)(void* handle);
    HZM_Range* (*next)(void* handle);
    const char* name; /* data word */
    void* handle;
} HZM_InputRangeMapEntry;

typedef struct HZM_InputRangeMap {
    void (*reset)(void* handle);
    HZM_InputRangeMapEntry* (*next)(void* handle);
    uintptr_t unused2;
    void* handle;
} HZM_InputRangeMap;

typedef struct HZM_OutputRangeMapEntry {
    const char* name;
    HZM_Range* range;
} HZM_OutputRangeMapEntry;

typedef struct HZM_OutputRangeMap {
    void (*reset)(void* handle);
    HZM_OutputRangeMapEntry* (*next)(void* handle);
    uintptr_t unused2;
    void* handle;
} HZM_OutputRangeMap;

typedef struct HZM_Input {
    HZM_Real* (*begin)(void* handle, int32_t nodeIdx, int32_t arg);
    HZM_Real* (*end)(void* handle, int32_t nodeIdx);
    uint32_t (*query2)(void* handle, int32_t arg);
    uint32_t (*query3)(void* handle);
    uint32_t (*query4)(void* handle, int32_t arg);
    uint32_t (*query5)(void* handle, int32_t arg);
    void* handle;
} HZM_Input;

typedef struct HZM_Output {
    HZM_Real* (*begin)(void* handle, int32_t nodeIdx);
    HZM_Real* (*end)(void* handle, int32_t nodeIdx);
    uint32_t (*query2)(void* handle, int32_t arg);
    uint32_t (*query3)(void* handle);
    void* handle;
} HZM_Output;

/* One node's child ranges of an input: count, then count pairs (first element, element count). */
typedef struct HZM_NodeLayout {
    uint32_t count;
    const uint32_t* ranges;
} HZM_NodeLayout;

typedef struct HZM_NodeInfo {
    uintptr_t unused0;
    const char* (*getNodeType)(void* handle);
    int32_t (*getLogLevel)(void* handle);
    HZM_Input* (*getInput)(void* handle, const char* name);
    HZM_Output* (*getOutput)(void* handle, const char* name);
    HZM_InputRangeMap* (*getInputRangeMap)(void* handle);
    HZM_OutputRangeMap* (*getOutputRangeMap)(void* handle);
    uintptr_t unused7;
    HZM_ReadBuffer* (*getState)(void* handle);
    uint32_t (*getMNNodeCount)(void* handle);
    const HZM_NodeLayout* (*getInputLayout)(void* handle, const char* name); /* one per node */
    const uint32_t* (*getOutputLayout)(void* handle, const char* name);      /* one count per node */
    void* handle;
} HZM_NodeInfo;

/* ---- creation ---------------------------------------------------------------------------- */

typedef struct HZM_InputSize {
    uintptr_t unused0;
    uint32_t count;        /* child ranges of the input */
    const uint32_t* sizes; /* element count of each */
} HZM_InputSize;

typedef struct HZM_InputSizeMap {
    uintptr_t unused0;
    uintptr_t unused1;
    HZM_InputSize* (*get)(void* handle, const char* name);
    void* handle;
} HZM_InputSizeMap;

typedef struct HZM_OutputSizeMap {
    uintptr_t unused0;
    uintptr_t unused1;
    uint32_t (*get)(void* handle, const char* name);
    void* handle;
} HZM_OutputSizeMap;

typedef struct HZM_ParameterMap {
    uintptr_t unused0;
    uintptr_t unused1;
    HZM_ReadBuffer* (*get)(void* handle, const char* name); /* null when not given */
    void* handle;
} HZM_ParameterMap;

/* Word 0, the map's first function, gives the number of runtime nodes the node object will
 * serve; get, in word 1, each node's layout of the named input. */
typedef struct HZM_LayoutMap {
    uint32_t (*getNodeCount)(void* handle);
    const HZM_NodeLayout* (*get)(void* handle, const char* name); /* one per node, or null */
    uintptr_t unused2;
    void* handle;
} HZM_LayoutMap;

typedef struct HZM_InitialStateInfo {
    uintptr_t unused0;
    HZM_InputSizeMap* (*getInputSizes)(void* handle);
    HZM_OutputSizeMap* (*getOutputSizes)(void* handle);
    HZM_ParameterMap* (*getParameters)(void* handle);
    HZM_LayoutMap* (*getInputLayouts)(void* handle); /* may return null */
    void* handle;
} HZM_InitialStateInfo;

/* ---- node sets ---------------------------------------------------------------------------- */

typedef struct HZM_NodeSetRange {
    uint32_t first;
    uint32_t count;
} HZM_NodeSetRange;

typedef struct HZM_NodeSet {
    uint32_t count;
    const HZM_NodeSetRange* ranges;
} HZM_NodeSet;

/* ---- nodes and node types ---------------------------------------------------------------- */

struct _HZM_Node;
typedef struct _HZM_Node _HZM_Node;

struct _HZM_Node {
    void (*init)(_HZM_Node* node, HZM_NodeInfo* info);
    void (*compute)(_HZM_Node* node);
    void (*execute)(_HZM_Node* node, HZM_ReadBufferIterator* args, HZM_WriteBuffer* result, HZM_NodeSet* nodeSet);
    void (*getParameter)(_HZM_Node* node, const char* name, HZM_WriteBuffer* value, HZM_NodeSet* nodeSet);
    void (*setParameter)(_HZM_Node* node, const char* name, HZM_ReadBuffer* value, HZM_NodeSet* nodeSet);
    void (*saveState)(_HZM_Node* node, HZM_WriteBuffer* state);
    void* nodeInfo;              /* the plug-in's node-info wrapper; null until init */
    HZM_LogFunction reportError; /* the runtime's error-report function for this node */
};

/* The runtime's node-creation record: the plug-in reads only its second word. */
typedef struct HZM_NodeContext {
    uintptr_t unused[6];
    HZM_LogFunction reportError;
} HZM_NodeContext;

typedef struct HZM_NodeCreationInfo {
    uintptr_t unused0;
    HZM_NodeContext* context;
} HZM_NodeCreationInfo;

/* ---- node specs --------------------------------------------------------------------------- */

typedef struct HZM_InputSpec {
    const char* name;
    uint32_t dataType;
    const char* description;
    uint32_t runtimeOption;
    uint8_t runtimeFlag;
} HZM_InputSpec;

typedef struct HZM_OutputSpec {
    const char* name;
    uint32_t dataType;
    const char* description;
} HZM_OutputSpec;

typedef struct HZM_CommandSpec {
    const char* name;
    const char* description;
} HZM_CommandSpec;

typedef struct HZM_ParameterSpec {
    const char* name;
    uint32_t dataType;
    uint32_t elementCount; /* 1 single value, 0 variable */
    const char* description;
    const char* constraints;
    const char* defaultValue; /* null: no default */
    uint32_t accessMode;
} HZM_ParameterSpec;

typedef struct HZM_NodeSpec {
    const char* description;
    uint32_t multiNode;
    uint32_t inputCount;
    HZM_InputSpec* inputs;
    uint32_t outputCount;
    HZM_OutputSpec* outputs;
    uint32_t commandCount;
    HZM_CommandSpec* commands;
    uint32_t parameterCount;
    HZM_ParameterSpec* parameters;
} HZM_NodeSpec;

/* Element type codes of specs. */
enum {
    HZM_TYPE_BYTE = 0,
    HZM_TYPE_INT32 = 1,
    HZM_TYPE_UINT32 = 2,
    HZM_TYPE_INT64 = 3,
    HZM_TYPE_UINT64 = 4,
    HZM_TYPE_REAL32 = 5,
    HZM_TYPE_REAL64 = 6,
    HZM_TYPE_CHOICE = 7
};

/* Access bits of parameter specs. */
enum { HZM_ACCESS_GET = 1, HZM_ACCESS_SET = 2, HZM_ACCESS_CREATE = 4 };

typedef _HZM_Node* (*HZM_CreateNodeFunction)(HZM_NodeCreationInfo* info);
typedef int32_t (*HZM_DestroyNodeFunction)(_HZM_Node* node);
typedef int32_t (*HZM_CreateInitialStateFunction)(HZM_InitialStateInfo* info, HZM_WriteBuffer* state,
                                                  HZM_LogFunction reportError);
typedef HZM_NodeSpec* (*HZM_GetNodeSpecFunction)(void);

typedef struct HZM_NodeTypeRecord {
    uintptr_t word0; /* 1 */
    uintptr_t word1; /* 0 */
    HZM_CreateNodeFunction createNode;
    HZM_DestroyNodeFunction destroyNode;
    HZM_CreateInitialStateFunction createInitialState;
    HZM_GetNodeSpecFunction getNodeSpec;
    uintptr_t word6; /* 0 */
} HZM_NodeTypeRecord;

/* ---- start-up ----------------------------------------------------------------------------- */

typedef uint64_t (*HZM_SeedFunction)(void);
typedef int32_t (*HZM_RegisterNodeTypeFunction)(const char* name, HZM_NodeTypeRecord* record);

typedef struct HZM_PlatformServices {
    uintptr_t unused0;
    uintptr_t unused1;
    HZM_LogFunction log; /* stored, never called */
    HZM_LogFunction logTrace;
    HZM_LogFunction logWarning;
    HZM_LogFunction logError;
    uintptr_t unused6;
    uintptr_t unused7;
    uintptr_t unused8;
    uintptr_t unused9;
    HZM_SeedFunction seed;
    HZM_RegisterNodeTypeFunction registerNodeType; /* negative result: refused */
} HZM_PlatformServices;

typedef int32_t (*HZM_DeinitFunction)(void);
typedef HZM_DeinitFunction (*HZM_InitPluginFunction)(HZM_PlatformServices* services);

#ifdef __cplusplus
}
#endif

#endif
