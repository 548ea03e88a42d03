// hzm::NodeBaseTemplate<T>: the base of every node type. It turns the runtime's calls through
// the node's _HZM_Node record into calls of hzm::INode on the node, wraps the runtime's records,
// and turns every failure into an error report (file, line, message) through the node's
// error-report function. No exception leaves an entry point.
//
// A node type T derives from NodeBaseTemplate<T>, has a default constructor, overrides the
// hzm::INode operations it needs and provides
//   static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
//   static HZM_NodeSpec* getNodeSpec();
// It is registered with NodeTypeRegistrar::add<T>("TypeName") (hzm/common/Plugin.hpp).
//
// Every init replaces the node-info wrapper and deletes the earlier one, whether it stands or
// fails: the runtime may let go of an earlier node info's records as soon as it calls init again.
// So init, also when it fails, leaves the node holding no interface of an earlier node info: a
// refused one takes the new node info's inputs and outputs where they serve what the node keeps,
// and holds none otherwise. When no wrapper can be built (no node info, no memory) the node is
// told through dropRecords and holds none either.
#ifndef HZM_COMMON_NODE_BASE_TEMPLATE_HPP
#define HZM_COMMON_NODE_BASE_TEMPLATE_HPP

#include <stdexcept>
#include <string>

#include "hzm/common/Exception.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/RuntimeRecords.h"

namespace hzm {

class NodeInfoWrapper;

// The part shared by all node types; NodeBaseTemplate adds no field to it.
class NodeBase : public INode, public _HZM_Node {
public:
    NodeBase();
    ~NodeBase() override;
    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;

    void init(INodeInfo&) override {}
    void compute() override {}
    void execute(IReadBufferIterator&, IWriteBuffer&, HZM_NodeSet*) override {}
    void getParameter(const char*, IWriteBuffer&, HZM_NodeSet*) override {}
    void setParameter(const char*, IReadBuffer&, HZM_NodeSet*) override {}
    void saveState(IWriteBuffer&) override {}

    static void staticInit(_HZM_Node* node, HZM_NodeInfo* info);
    static void staticCompute(_HZM_Node* node);
    static void staticExecute(_HZM_Node* node, HZM_ReadBufferIterator* args, HZM_WriteBuffer* result,
                              HZM_NodeSet* nodeSet);
    static void staticGetParameter(_HZM_Node* node, const char* name, HZM_WriteBuffer* value, HZM_NodeSet* nodeSet);
    static void staticSetParameter(_HZM_Node* node, const char* name, HZM_ReadBuffer* value, HZM_NodeSet* nodeSet);
    static void staticSaveState(_HZM_Node* node, HZM_WriteBuffer* state);

    // Shared by every node type: -1 for null, otherwise deletes the node and returns 0.
    static Int32 destroyNode(_HZM_Node* node);

    static void reportError(NodeBase* node, Int32 line, const std::string& message, const std::string& filename);
    static NodeBase* fromRecord(_HZM_Node* node) { return static_cast<NodeBase*>(node); }

    // The runtime's error-report function given at creation (null: none).
    static HZM_LogFunction reportFunctionOf(HZM_NodeCreationInfo* info) {
        return (info && info->context) ? info->context->reportError : nullptr;
    }

protected:
    // An init that never reached the node: every interface of the earlier node info is gone.
    virtual void dropRecords() noexcept {}
};

template <class T>
class NodeBaseTemplate : public NodeBase {
public:
    static _HZM_Node* createNode(HZM_NodeCreationInfo* info) {
        try {
            T* node = new T();
            _HZM_Node* rec = static_cast<NodeBase*>(node);
            rec->reportError = reportFunctionOf(info);
            return rec;
        } catch (...) {
            return nullptr;
        }
    }

    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state, HZM_LogFunction report) {
        if (info == nullptr || state == nullptr) {
            if (report) report("NodeBaseTemplate", 179, "Initila state info and state buffer MUSt not be NULL");
            return -1;
        }
        try {
            return T::createInitialState(info, state);
        } catch (const Exception& e) {
            reportTo(report, e.getFilename(), e.getLineNumber(), e.messageText());
        } catch (const std::runtime_error& e) {
            reportTo(report, "NodeBaseTemplate", 196, e.what());
        } catch (...) {
            reportTo(report, "NodeBaseTemplate", 200, "NodeBaseTemplate<T, Interface>::createInitialState() failed");
        }
        return -1;
    }

    // Registered as the type's getNodeSpec: a spec that fails to build gives null.
    static HZM_NodeSpec* staticGetNodeSpec() {
        try {
            return T::getNodeSpec();
        } catch (...) {
            return nullptr;
        }
    }

private:
    static void reportTo(HZM_LogFunction report, const std::string& file, Int32 line, const std::string& msg) {
        if (report) report(file.c_str(), line, msg.c_str());
    }
};

} // namespace hzm

#endif
