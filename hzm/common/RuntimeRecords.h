/* The contract between the plug-in and the node runtime: the records they exchange.
 *
 * Layout. Each record is a plain C struct: function pointers in wire order, then the handle, which
 * is passed first to every function of the record (the platform-services functions take none).
 * Words the plug-in never reads or calls are uintptr_t named runtimeOnlyN (N the word), and words
 * that only carry a constant are uintptr_t too, so every member stays one pointer wide. On a
 * 32-bit build every record has the original byte layout (RuntimeRecordsLayout.cpp asserts it);
 * on 64-bit only the member order is the same.
 *
 * Ownership. Every record, and everything a record's function returns, belongs to the runtime:
 * the plug-in never writes into a runtime record and never frees one. The exceptions are the
 * records the plug-in builds itself: _HZM_Node (part of each node object, freed by destroyNode),
 * HZM_NodeTypeRecord (the plug-in's, valid during the registerNodeType call), the node specs
 * (the plug-in's, valid until it is unloaded) and the records a multi-node builds over memory to
 * play runtime to the nodes it runs itself (its own, with the same contract).
 *
 * Lifetime. Buffers, buffer iterators and node sets handed to an entry point live for that call;
 * neither they nor the data pointers they return may be kept. The records a node info hands out
 * (inputs, outputs, range maps, ranges, the state buffer), and the plug-in's interfaces over them,
 * stay valid from init until the node is destroyed or initialised again; the element pointers
 * that ranges, inputs and outputs return may change from call to call and are asked for anew on
 * each compute. The records of HZM_InitialStateInfo live for the createInitialState call.
 *
 * Threads. The plug-in starts no thread and takes no lock: every function here runs on the thread
 * of whoever calls it. HZM_initPlugin and a node type's getNodeSpec write module state (the log and
 * seed functions, the built specs) unsynchronised, so neither may run while any other call into
 * the plug-in runs. Each node (its _HZM_Node functions, from init to destroyNode) is used by one
 * caller at a time. Nothing more is promised across threads: a generator seeded with 0 draws its
 * seed from module state too. A record the runtime hands in is used only during its call, except
 * a node info's: its records (ranges, inputs, outputs, the log level) are used until the node's
 * next init or its destroyNode.
 *
 * Failures. Buffer functions return 0 on success and a negative code on error; the plug-in treats
 * any non-zero result as a failure (the creation-parameter readers only a negative one). Lookups
 * return null for a name they do not know. No function reports through anything but its result.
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

/* (file name, line, message): the runtime's log functions and the node error-report function.
 * The texts live for the call only. */
typedef void (*HZM_LogFunction)(const char* file, int32_t line, const char* message);

/* ---- buffers ---------------------------------------------------------------------------- */

/* A value the runtime hands in (a parameter value, a command argument, a saved state), read from
 * a cursor. The runtime owns it; it lives for the call that handed it over. */
typedef struct HZM_ReadBuffer {
    void (*reset)(void* handle);              /* the next read starts at the first byte */
    HZM_Size (*getSize)(void* handle);        /* bytes held */
    const HZM_Byte* (*getData)(void* handle); /* the first byte, valid for the call; may be null */
    int32_t (*readByte)(void* handle, HZM_Byte* value);
    /* in: room, out: bytes read; fewer than the room means the end was reached */
    int32_t (*readBytes)(void* handle, HZM_Byte* value, HZM_Size* size);
    /* The plug-in never calls it. */
    int32_t (*readString)(void* handle, HZM_Byte** value, HZM_Size* size, HZM_Byte* (*fAlloc)(HZM_Size),
                          void (*fDealloc)(HZM_Byte*));
    /* Single values and arrays of count values from the cursor; 0 or a negative code. */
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

/* Where the plug-in writes a result (a parameter value, a command's result, a state). The runtime
 * owns it; it lives for the call. Typed writes append the value as decimal text, preceded by one
 * blank unless the buffer is still empty; writeBytes appends the bytes unchanged. Every write
 * returns 0 or a negative code. */
typedef struct HZM_WriteBuffer {
    HZM_Size (*getSize)(void* handle);        /* bytes written so far */
    const HZM_Byte* (*getData)(void* handle); /* the bytes written, valid until the next write */
    int32_t (*writeByte)(void* handle, HZM_Byte value);
    int32_t (*writeBytes)(void* handle, const HZM_Byte* value, HZM_Size size);
    int32_t (*writeString)(void* handle, const HZM_Byte* value, HZM_Size size); /* never called */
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

/* The arguments of a command, one read buffer each; the runtime's, for the call. */
typedef struct HZM_ReadBufferIterator {
    void (*reset)(void* handle);
    HZM_ReadBuffer* (*next)(void* handle); /* the next buffer (the runtime's), null after the last */
    void* handle;
} HZM_ReadBufferIterator;

/* ---- ranges, inputs, outputs ------------------------------------------------------------ */

/* One child's elements of an input, or an output's elements. The record lives from init until the
 * node is destroyed or initialised again; the element pointers may change between calls and are
 * asked for anew. */
typedef struct HZM_Range {
    void* (*begin)(void* handle); /* the first element */
    void* (*end)(void* handle);   /* one past the last */
    uint32_t (*getElementCount)(void* handle);
    uint32_t (*getElementSize)(void* handle); /* bytes per element; the node types require 4 */
    void* handle;
} HZM_Range;

/* One input: its child ranges in the runtime's order. Lives as long as its map. */
typedef struct HZM_InputRangeMapEntry {
    void (*reset)(void* handle);
    HZM_Range* (*next)(void* handle); /* the next child range, null after the last */
    const char* name;                 /* a data word, not a function: the input's name */
    void* handle;
} HZM_InputRangeMapEntry;

/* The node's inputs; from HZM_NodeInfo, valid until the node is destroyed or initialised again. */
typedef struct HZM_InputRangeMap {
    void (*reset)(void* handle);
    HZM_InputRangeMapEntry* (*next)(void* handle); /* null after the last */
    uintptr_t runtimeOnly2;
    void* handle;
} HZM_InputRangeMap;

/* One output (two data words); lives as long as its map. */
typedef struct HZM_OutputRangeMapEntry {
    const char* name;
    HZM_Range* range;
} HZM_OutputRangeMapEntry;

/* The node's outputs; from HZM_NodeInfo, valid until the node is destroyed or initialised again. */
typedef struct HZM_OutputRangeMap {
    void (*reset)(void* handle);
    HZM_OutputRangeMapEntry* (*next)(void* handle); /* null after the last */
    uintptr_t runtimeOnly2;
    void* handle;
} HZM_OutputRangeMap;

/* A named input by node index (-1: all the nodes the object serves); valid until the node is
 * destroyed or initialised again, its element pointers for the call. The queries are the runtime's; the plug-in
 * forwards them but calls none of an input's itself. */
typedef struct HZM_Input {
    HZM_Real* (*begin)(void* handle, int32_t nodeIdx, int32_t arg); /* arg: 0 */
    HZM_Real* (*end)(void* handle, int32_t nodeIdx);
    uint32_t (*query2)(void* handle, int32_t arg);
    uint32_t (*query3)(void* handle);
    uint32_t (*query4)(void* handle, int32_t arg);
    uint32_t (*query5)(void* handle, int32_t arg);
    void* handle;
} HZM_Input;

/* A named output by node index, as HZM_Input. The plug-in calls one query: TemporalPoolerNode's
 * init asks query2(-1) for the element count of the output over all the nodes it serves, and
 * divides it by the node count; it calls no other query of an output. */
typedef struct HZM_Output {
    HZM_Real* (*begin)(void* handle, int32_t nodeIdx);
    HZM_Real* (*end)(void* handle, int32_t nodeIdx);
    uint32_t (*query2)(void* handle, int32_t arg);
    uint32_t (*query3)(void* handle);
    void* handle;
} HZM_Output;

/* One node's child ranges of an input: count, then count pairs (first element, element count).
 * The runtime's data, valid as long as the record that returned it. */
typedef struct HZM_NodeLayout {
    uint32_t count;
    const uint32_t* ranges;
} HZM_NodeLayout;

/* What init gets: the node's type, inputs, outputs and saved state. The runtime's; it and every
 * record it returns stay valid until the node is destroyed or initialised again. */
typedef struct HZM_NodeInfo {
    uintptr_t runtimeOnly0;
    const char* (*getNodeType)(void* handle);
    int32_t (*getLogLevel)(void* handle);
    HZM_Input* (*getInput)(void* handle, const char* name);   /* null: no such input */
    HZM_Output* (*getOutput)(void* handle, const char* name); /* null: no such output */
    HZM_InputRangeMap* (*getInputRangeMap)(void* handle);     /* may be null */
    HZM_OutputRangeMap* (*getOutputRangeMap)(void* handle);   /* may be null */
    uintptr_t runtimeOnly7;
    HZM_ReadBuffer* (*getState)(void* handle); /* the node's saved state */
    uint32_t (*getMNNodeCount)(void* handle);  /* runtime nodes this object serves */
    /* One layout per node served, or null for an unknown name. */
    const HZM_NodeLayout* (*getInputLayout)(void* handle, const char* name);
    /* One element count per node served (node k's share follows those of nodes 0 to k-1), or null. */
    const uint32_t* (*getOutputLayout)(void* handle, const char* name);
    void* handle;
} HZM_NodeInfo;

/* ---- creation ---------------------------------------------------------------------------- */

/* The creation records: HZM_InitialStateInfo and its four maps are the runtime's and live for the
 * createInitialState call, as does everything their lookups return. */

/* The child sizes of one input (data words). */
typedef struct HZM_InputSize {
    uintptr_t runtimeOnly0;
    uint32_t count;        /* child ranges of the input */
    const uint32_t* sizes; /* element count of each */
} HZM_InputSize;

typedef struct HZM_InputSizeMap {
    uintptr_t runtimeOnly0;
    uintptr_t runtimeOnly1;
    HZM_InputSize* (*get)(void* handle, const char* name); /* null: no such input */
    void* handle;
} HZM_InputSizeMap;

typedef struct HZM_OutputSizeMap {
    uintptr_t runtimeOnly0;
    uintptr_t runtimeOnly1;
    uint32_t (*get)(void* handle, const char* name); /* the output's element count */
    void* handle;
} HZM_OutputSizeMap;

typedef struct HZM_ParameterMap {
    uintptr_t runtimeOnly0;
    uintptr_t runtimeOnly1;
    HZM_ReadBuffer* (*get)(void* handle, const char* name); /* the creation parameter, null when not given */
    void* handle;
} HZM_ParameterMap;

/* For node types that serve several runtime nodes: word 0 gives the number of runtime nodes the
 * node object will serve; get, in word 1, each node's layout of the named input. */
typedef struct HZM_LayoutMap {
    uint32_t (*getNodeCount)(void* handle);
    const HZM_NodeLayout* (*get)(void* handle, const char* name); /* one per node, or null */
    uintptr_t runtimeOnly2;
    void* handle;
} HZM_LayoutMap;

typedef struct HZM_InitialStateInfo {
    uintptr_t runtimeOnly0;
    HZM_InputSizeMap* (*getInputSizes)(void* handle);   /* may be null */
    HZM_OutputSizeMap* (*getOutputSizes)(void* handle); /* may be null */
    HZM_ParameterMap* (*getParameters)(void* handle);   /* may be null */
    HZM_LayoutMap* (*getInputLayouts)(void* handle);    /* may return null */
    void* handle;
} HZM_InitialStateInfo;

/* ---- node sets ---------------------------------------------------------------------------- */

typedef struct HZM_NodeSetRange {
    uint32_t first;
    uint32_t count;
} HZM_NodeSetRange;

/* The runtime nodes a call is about: count ranges of (first node index, number of nodes). The
 * runtime's; it lives for the call. A null node set is read as an empty one: it names no node. */
typedef struct HZM_NodeSet {
    uint32_t count;
    const HZM_NodeSetRange* ranges;
} HZM_NodeSet;

/* ---- nodes and node types ---------------------------------------------------------------- */

struct _HZM_Node;
typedef struct _HZM_Node _HZM_Node;

/* A node's entry record: the plug-in's, part of the node object from createNode to destroyNode.
 * The runtime passes it back as the first argument. The entry functions return nothing and never
 * let a failure out: a failure goes to the error log and to reportError, and the call returns.
 * One caller at a time per node, on any thread; a call that failed leaves the node usable. */
struct _HZM_Node {
    /* first, before any other call; again on a new node info at any time (a refused one keeps the
     * node's state, on the new node info's ports where they serve it, else on none) */
    void (*init)(_HZM_Node* node, HZM_NodeInfo* info);
    void (*compute)(_HZM_Node* node);
    void (*execute)(_HZM_Node* node, HZM_ReadBufferIterator* args, HZM_WriteBuffer* result, HZM_NodeSet* nodeSet);
    void (*getParameter)(_HZM_Node* node, const char* name, HZM_WriteBuffer* value, HZM_NodeSet* nodeSet);
    void (*setParameter)(_HZM_Node* node, const char* name, HZM_ReadBuffer* value, HZM_NodeSet* nodeSet);
    void (*saveState)(_HZM_Node* node, HZM_WriteBuffer* state);
    void* nodeInfo;              /* the plug-in's node-info wrapper, owned by the node; null until init */
    HZM_LogFunction reportError; /* the runtime's error-report function for this node; may be null */
};

/* The record the creation record points at: the plug-in reads only its seventh word. */
typedef struct HZM_NodeContext {
    uintptr_t runtimeOnly[6];
    HZM_LogFunction reportError; /* the node's error-report function; may be null */
} HZM_NodeContext;

/* The runtime's node-creation record, for the createNode call: the plug-in reads only its second
 * word. */
typedef struct HZM_NodeCreationInfo {
    uintptr_t runtimeOnly0;
    HZM_NodeContext* context; /* may be null */
} HZM_NodeCreationInfo;

/* ---- node specs --------------------------------------------------------------------------- */

/* A node type's spec and everything it points at are the plug-in's: getNodeSpec returns the same
 * record on every call, and it stays valid, unchanged, until the plug-in is unloaded. Arrays are
 * null when their count is 0. */

typedef struct HZM_InputSpec {
    const char* name;
    uint32_t dataType; /* HZM_TYPE_* */
    const char* description;
    uint32_t runtimeOption;
    uint8_t runtimeFlag;
} HZM_InputSpec;

typedef struct HZM_OutputSpec {
    const char* name;
    uint32_t dataType; /* HZM_TYPE_* */
    const char* description;
} HZM_OutputSpec;

typedef struct HZM_CommandSpec {
    const char* name;
    const char* description;
} HZM_CommandSpec;

typedef struct HZM_ParameterSpec {
    const char* name;
    uint32_t dataType;     /* HZM_TYPE_* */
    uint32_t elementCount; /* 1 single value, 0 variable */
    const char* description;
    const char* constraints;  /* "", "interval: ..." or "enum: ..."; null only in a static table */
    const char* defaultValue; /* null: no default */
    uint32_t accessMode;      /* HZM_ACCESS_* bits */
} HZM_ParameterSpec;

typedef struct HZM_NodeSpec {
    const char* description;
    uint32_t multiNode; /* 1: one node object serves several runtime nodes */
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

/* Access bits of parameter specs: read through getParameter, written through setParameter, read by
 * createInitialState. */
enum { HZM_ACCESS_GET = 1, HZM_ACCESS_SET = 2, HZM_ACCESS_CREATE = 4 };

/* A new node (the plug-in's until destroyNode), or null when it cannot be built. */
typedef _HZM_Node* (*HZM_CreateNodeFunction)(HZM_NodeCreationInfo* info);
/* Deletes a node from createNode: 0, or -1 for null. */
typedef int32_t (*HZM_DestroyNodeFunction)(_HZM_Node* node);
/* Writes a new node's first state into the runtime's buffer: the write's result (0), or -1 on any
 * failure. Only a failure that leaves the node type's own function is reported, through
 * reportError (may be null); the node types report none. */
typedef int32_t (*HZM_CreateInitialStateFunction)(HZM_InitialStateInfo* info, HZM_WriteBuffer* state,
                                                  HZM_LogFunction reportError);
/* The type's spec (see above), or null when it cannot be built. The first call builds it: never
 * beside another call into the plug-in. */
typedef HZM_NodeSpec* (*HZM_GetNodeSpecFunction)(void);

/* Built by the plug-in for one registerNodeType call and valid only during it: the runtime copies
 * what it keeps. */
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

/* Given to HZM_initPlugin; the runtime's, and its functions stay callable until the plug-in is
 * unloaded (the plug-in keeps the log and seed functions). */
typedef struct HZM_PlatformServices {
    uintptr_t runtimeOnly0;
    uintptr_t runtimeOnly1;
    HZM_LogFunction log; /* stored, never called */
    HZM_LogFunction logTrace;
    HZM_LogFunction logWarning;
    HZM_LogFunction logError;
    uintptr_t runtimeOnly6;
    uintptr_t runtimeOnly7;
    uintptr_t runtimeOnly8;
    uintptr_t runtimeOnly9;
    HZM_SeedFunction seed;                         /* must not be null */
    HZM_RegisterNodeTypeFunction registerNodeType; /* negative result: refused */
} HZM_PlatformServices;

/* Returned by HZM_initPlugin (null when it failed); does nothing and returns 0. */
typedef int32_t (*HZM_DeinitFunction)(void);
/* The plug-in's one exported function, called once, before any other call and beside none. */
typedef HZM_DeinitFunction (*HZM_InitPluginFunction)(HZM_PlatformServices* services);

#ifdef __cplusplus
}
#endif

#endif
