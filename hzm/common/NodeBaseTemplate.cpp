/*
 * Connects the runtime's C record to the C++ node. The constructor fills the record's function
 * slots with static entry points. Each entry point recovers the NodeBase from the record by
 * static_cast, wraps the raw buffers in interface wrappers and calls the node's virtual method
 * inside one guard. The guard turns any exception into a call of the record's error-report
 * function, so no exception reaches the runtime. The node owns the NodeInfoWrapper in the record's
 * nodeInfo slot: staticInit releases the earlier one, wrapNodeInfo stores the new one, and the
 * destructor deletes whatever remains.
 */
#include "hzm/common/NodeBaseTemplate.hpp"

#include <memory>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/Wrappers.hpp"

namespace hzm {

// The record is this object's own _HZM_Node base, so fromRecord's static_cast later gets back this
// same object. nodeInfo starts null until init wraps one, and reportError starts null until
// createNode sets it.
NodeBase::NodeBase() {
    _HZM_Node* rec = this;
    rec->init = &NodeBase::staticInit;
    rec->compute = &NodeBase::staticCompute;
    rec->execute = &NodeBase::staticExecute;
    rec->getParameter = &NodeBase::staticGetParameter;
    rec->setParameter = &NodeBase::staticSetParameter;
    rec->saveState = &NodeBase::staticSaveState;
    rec->nodeInfo = nullptr;
    rec->reportError = nullptr;
}

// nodeInfo holds either a wrapper made by wrapNodeInfo or null, and delete on null does nothing.
NodeBase::~NodeBase() {
    delete static_cast<NodeInfoWrapper*>(_HZM_Node::nodeInfo);
}

void NodeBase::reportError(NodeBase* node, Int32 line, const char* message, const char* filename) noexcept {
    // The qualified name picks the record's function-pointer field, not this static method of the
    // same name. A null function means the failure goes unreported.
    HZM_LogFunction report = node->_HZM_Node::reportError;
    if (report) report(filename, line, message);
}

// The report of a failure whose own text cannot be had for want of memory is the entry's fixed text.
void NodeBase::reportException(NodeBase* node, const Exception& e, Int32 otherLine, const char* fixedText) noexcept {
    const char* message = fixedText;
    // Fetching the exception's text may itself throw. In that case the fixed text is reported at
    // otherLine under this file's name instead of the exception's own location.
    try {
        message = e.messageText().c_str();
    } catch (...) {
        reportError(node, otherLine, fixedText, "NodeBaseTemplate");
        return;
    }
    reportError(node, e.getLineNumber(), message, e.getFilename().c_str());
}

// The destructor is virtual because it overrides INode's, so deleting through NodeBase also runs
// T's destructor and frees the node info wrapper.
Int32 NodeBase::destroyNode(_HZM_Node* node) {
    if (node == nullptr) return -1;
    delete fromRecord(node);
    return 0;
}

// One failure rule for the six entry points: the node's own exception with its file, line and
// message; another runtime error with this file and the entry's line; anything else a fixed text.
#define HZM_ENTRY_GUARD(node, body, runtimeLine, otherLine, fixedText)                                                 \
    try {                                                                                                              \
        body                                                                                                           \
    } catch (const Exception& e) {                                                                                     \
        reportException(node, e, otherLine, fixedText);                                                                \
    } catch (const std::runtime_error& e) {                                                                            \
        reportError(node, runtimeLine, e.what(), "NodeBaseTemplate");                                                  \
    } catch (...) {                                                                                                    \
        reportError(node, otherLine, fixedText, "NodeBaseTemplate");                                                   \
    }

// A null record is ignored without a report, because there is no node whose error function could
// be called. The other five entry points do the same.
void NodeBase::staticInit(_HZM_Node* p, HZM_NodeInfo* info) {
    if (!p) return;
    NodeBase* node = fromRecord(p);
    // nodeInfo is cleared before initFromRecords runs, so if wrapping fails (for example on a null
    // info), the record holds no pointer to the wrapper being freed. The unique_ptr deletes the
    // old wrapper when the block exits, whether normally or by exception.
    HZM_ENTRY_GUARD(
        node,
        {
            // The earlier node info's records may be gone from here on: its wrapper goes with this
            // call, whatever the call's outcome.
            std::unique_ptr<NodeInfoWrapper> old(static_cast<NodeInfoWrapper*>(node->_HZM_Node::nodeInfo));
            node->_HZM_Node::nodeInfo = nullptr;
            node->initFromRecords(info);
        },
        240, 244, "NodeBaseTemplate<T, Interface>::staticInit() failed")
}

// A null info fails this check before anything is allocated. Otherwise the new wrapper belongs to
// the nodeInfo slot until the next staticInit or the destructor.
INodeInfo& NodeBase::wrapNodeInfo(HZM_NodeInfo* info) {
    HZM_CHECK(info != NULL, "NodeBaseTemplate", 226) << "NodeBaseTemplate<T, Interface>::staticInit(): no node info";
    NodeInfoWrapper* fresh = new NodeInfoWrapper(info);
    _HZM_Node::nodeInfo = fresh;
    return *fresh;
}

void NodeBase::staticCompute(_HZM_Node* p) {
    if (!p) return;
    NodeBase* node = fromRecord(p);
    HZM_ENTRY_GUARD(
        node, { node->compute(); }, 262, 266, "NodeBaseTemplate<T, Interface>::staticCompute() failed")
}

void NodeBase::staticExecute(_HZM_Node* p, HZM_ReadBufferIterator* args, HZM_WriteBuffer* result,
                             HZM_NodeSet* nodeSet) {
    if (!p) return;
    NodeBase* node = fromRecord(p);
    // The wrappers are built on the stack around the runtime's buffers and end with the call, so
    // the node must not keep references to them.
    HZM_ENTRY_GUARD(
        node,
        {
            ReadBufferIteratorWrapper argsW(args);
            WriteBufferWrapper resultW(result);
            node->execute(argsW, resultW, nodeSet);
        },
        288, 292, "NodeBaseTemplate<T, Interface>::staticExecute() failed")
}

void NodeBase::staticSaveState(_HZM_Node* p, HZM_WriteBuffer* state) {
    if (!p) return;
    NodeBase* node = fromRecord(p);
    HZM_ENTRY_GUARD(
        node,
        {
            WriteBufferWrapper stateW(state);
            node->saveState(stateW);
        },
        311, 315, "NodeBaseTemplate<T, Interface>::staticSaveState() failed")
}

void NodeBase::staticSetParameter(_HZM_Node* p, const char* name, HZM_ReadBuffer* value, HZM_NodeSet* nodeSet) {
    if (!p) return;
    NodeBase* node = fromRecord(p);
    HZM_ENTRY_GUARD(
        node,
        {
            ReadBufferWrapper valueW(value);
            node->setParameter(name, valueW, nodeSet);
        },
        335, 339, "NodeBaseTemplate<T, Interface>::staticSetParameter() failed")
}

void NodeBase::staticGetParameter(_HZM_Node* p, const char* name, HZM_WriteBuffer* value, HZM_NodeSet* nodeSet) {
    if (!p) return;
    NodeBase* node = fromRecord(p);
    HZM_ENTRY_GUARD(
        node,
        {
            WriteBufferWrapper valueW(value);
            node->getParameter(name, valueW, nodeSet);
        },
        359, 363, "NodeBaseTemplate<T, Interface>::staticGetParameter() failed")
}

} // namespace hzm
