// hzm::NodeBaseTemplate<T>: the base of every node type. It turns the runtime's calls through
// the node's _HZM_Node record into calls of hzm::INode on the node, wraps the runtime's records,
// and turns every failure into an error report (file, line, message) through the node's
// error-report function. No exception leaves an entry point.
//
// A node type T derives from NodeBaseTemplate<T>, has a default constructor, overrides compute,
// execute, getParameter, setParameter and saveState, and provides
//   static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
//   static HZM_NodeSpec* getNodeSpec();
// It is registered with NodeTypeRegistrar::add<T>("TypeName") (hzm/common/Plugin.hpp).
//
// init is the base's own (see NodeBaseTemplate::init below); T supplies what differs, and the
// compiler asks for each piece:
//   struct Ports;      what T takes of a node info; a default-made one holds none (nothrow)
//   struct Loaded;     a state read aside
//   void lookUpPorts(INodeInfo&, Ports&);           this call's ports, with the checks of finding them
//   void loadState(INodeInfo&, Ports&, Loaded&);    reads and checks the state aside; its checks of
//                                                   the ports are T's serve conditions (HZM_SERVES, in
//                                                   hzm/common/LoggingException.hpp)
//   bool keptStateServedBy(Ports&) const;           false when no state stands; otherwise the same
//                                                   serve conditions, asked with Serving::keep
//   void commit(Ports&, Loaded&) noexcept;          takes the state read and the ports
//   void takePorts(Ports&) noexcept;                keeps the state, on these ports (or on none)
// T befriends NodeBaseTemplate<T> when these are private.
#ifndef HZM_COMMON_NODE_BASE_TEMPLATE_HPP
#define HZM_COMMON_NODE_BASE_TEMPLATE_HPP

#include <stdexcept>
#include <string>
#include <type_traits>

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

    // Never throws: it runs where a failure is being reported.
    static void reportError(NodeBase* node, Int32 line, const char* message, const char* filename) noexcept;
    static void reportException(NodeBase* node, const Exception& e, Int32 otherLine, const char* fixedText) noexcept;
    static NodeBase* fromRecord(_HZM_Node* node) { return static_cast<NodeBase*>(node); }

    // The runtime's error-report function given at creation (null: none).
    static HZM_LogFunction reportFunctionOf(HZM_NodeCreationInfo* info) {
        return (info && info->context) ? info->context->reportError : nullptr;
    }

protected:
    // staticInit's init: the earlier wrapper is gone; wrapNodeInfo makes this call's.
    virtual void initFromRecords(HZM_NodeInfo* info) = 0;
    INodeInfo& wrapNodeInfo(HZM_NodeInfo* info);
};

template <class T>
class NodeBaseTemplate : public NodeBase {
public:
    // The one init of every node type, in one try: the node info (wrapped, from staticInit), its
    // ports, the state read aside, then the commit. A refused init keeps the state that stood, on
    // this call's ports where T's serve conditions pass for it, or else on none: the runtime may
    // free the records of an earlier node info once it calls init again, so no refused init leaves
    // the node holding any of them.
    void init(INodeInfo& info) final {
        initFrom([&]() -> INodeInfo& { return info; });
    }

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

protected:
    void initFromRecords(HZM_NodeInfo* info) final {
        initFrom([&]() -> INodeInfo& { return wrapNodeInfo(info); });
    }

private:
    template <class Open>
    void initFrom(Open open) {
        typedef typename T::Ports Ports;
        static_assert(std::is_nothrow_default_constructible<Ports>::value, "a default-made Ports holds none");
        T& self = static_cast<T&>(*this);
        Ports ports;
        bool found = false;
        try {
            INodeInfo& info = open();
            self.lookUpPorts(info, ports);
            found = true;
            typename T::Loaded loaded;
            self.loadState(info, ports, loaded);
            self.commit(ports, loaded);
            static_assert(noexcept(self.commit(ports, loaded)), "commit must not throw");
        } catch (...) {
            static_assert(noexcept(self.takePorts(ports)), "takePorts must not throw");
            if (found && keeps(self, ports)) {
                self.takePorts(ports);
            } else {
                Ports none;
                self.takePorts(none);
            }
            throw;
        }
    }

    template <class Ports>
    static bool keeps(const T& self, Ports& ports) noexcept {
        try {
            return self.keptStateServedBy(ports);
        } catch (...) {
            return false;
        }
    }

    static void reportTo(HZM_LogFunction report, const std::string& file, Int32 line, const std::string& msg) {
        if (report) report(file.c_str(), line, msg.c_str());
    }
};

} // namespace hzm

#endif
