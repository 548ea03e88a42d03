// Plug-in start-up. The plug-in's HZM_initPlugin calls
//   hzm::initPlugin(services, &registerTypes)
// where registerTypes adds each node type in registration order:
//   void registerTypes(hzm::NodeTypeRegistrar& types) { types.add<Lyra1SpatialPoolerNode>("Lyra1SpatialPoolerNode"); ... }
// initPlugin installs the log functions and the seed function, registers, and returns
// deinitPlugin; on the first failure it stops and returns null (types registered so far stay).
#ifndef HZM_COMMON_PLUGIN_HPP
#define HZM_COMMON_PLUGIN_HPP

#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/RuntimeRecords.h"

namespace hzm {

class NodeTypeRegistrar {
public:
    explicit NodeTypeRegistrar(HZM_PlatformServices* services) : services_(services) {}

    template <class T>
    void add(const char* name) {
        add(name, &NodeBaseTemplate<T>::createNode, &NodeBaseTemplate<T>::createInitialState,
            &NodeBaseTemplate<T>::staticGetNodeSpec);
    }

    // Offers one type to the runtime; a refusal throws ("Plugin", 163).
    void add(const char* name, HZM_CreateNodeFunction createNode, HZM_CreateInitialStateFunction createInitialState,
             HZM_GetNodeSpecFunction getNodeSpec);

private:
    HZM_PlatformServices* services_;
};

typedef void (*NodeTypeRegistration)(NodeTypeRegistrar& types);

HZM_DeinitFunction initPlugin(HZM_PlatformServices* services, NodeTypeRegistration registerTypes);
Int32 deinitPlugin();

} // namespace hzm

// The plug-in's exported entry point (plugins/pallidex/PluginEntry.cpp): linked in-process
// through pallidex_nodes, or found with dlsym in the shared plug-in.
extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

#endif
