// The plug-in's one exported function.
#include "hzm/common/Plugin.hpp"

// Node-type headers, one per registered type.
#include "plugins/pallidex/Lyra1SpatialPoolerNode.hpp"
#include "plugins/pallidex/Lyra1MultiNode.hpp"
#include "plugins/pallidex/Lyra1Node.hpp"
#include "plugins/pallidex/Lyra1TopNode.hpp"
#include "plugins/pallidex/SpatialPoolerNode.hpp"
#include "plugins/pallidex/TemporalPoolerNode.hpp"

namespace {

// One line per node type, in this order: Lyra1SpatialPoolerNode, Lyra1Node, Lyra1TopNode,
// Lyra1MultiNode, TemporalPoolerNode, SpatialPoolerNode. For example:
//   types.add<Lyra1SpatialPoolerNode>("Lyra1SpatialPoolerNode");
void registerPallidexNodeTypes(hzm::NodeTypeRegistrar& types) {
    types.add<Lyra1SpatialPoolerNode>("Lyra1SpatialPoolerNode");
    types.add<Lyra1Node>("Lyra1Node");
    types.add<Lyra1TopNode>("Lyra1TopNode");
    types.add<Lyra1MultiNode>("Lyra1MultiNode");
    types.add<TemporalPoolerNode>("TemporalPoolerNode");
    types.add<SpatialPoolerNode>("SpatialPoolerNode");
}

} // namespace

extern "C" __attribute__((visibility("default"))) HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services) {
    return hzm::initPlugin(services, &registerPallidexNodeTypes);
}
