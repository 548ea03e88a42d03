/*
 * Start-up side of the plug-in: initPlugin installs logging and seeding from the runtime's
 * services. It then hands a NodeTypeRegistrar to the caller's registration function, and each add
 * call builds a type record and passes it to the runtime's registerNodeType.
 */
#include "hzm/common/Plugin.hpp"

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/Random.hpp"

namespace hzm {

void NodeTypeRegistrar::add(const char* name, HZM_CreateNodeFunction createNode,
                            HZM_CreateInitialStateFunction createInitialState, HZM_GetNodeSpecFunction getNodeSpec) {
    HZM_CHECK(services_->registerNodeType != NULL, "Plugin", 158) << "No node-type registration function";
    HZM_NodeTypeRecord record;
    record.word0 = 1;
    record.word1 = 0;
    record.createNode = createNode;
    record.destroyNode = &NodeBase::destroyNode;
    record.createInitialState = createInitialState;
    record.getNodeSpec = getNodeSpec;
    record.word6 = 0;
    // A negative result means the runtime refused the type; zero or a positive value is accepted.
    Int32 result = services_->registerNodeType(name, &record);
    if (result < 0)
        HZM_THROW("Plugin", 163) << "Registration of node type " << name << "failed. "
                                 << "Error code=" << result;
}

Int32 deinitPlugin() {
    return 0;
}

HZM_DeinitFunction initPlugin(HZM_PlatformServices* services, NodeTypeRegistration registerTypes) {
    if (services == nullptr) return nullptr;
    // Any exception from set-up or registration ends here as a null result, and types added before
    // it stay registered.
    try {
        LogFuncs::initFromPlatformServices(services);
        Random::initSeeder(services->seed);
        NodeTypeRegistrar types(services);
        if (registerTypes) registerTypes(types);
        return &deinitPlugin;
    } catch (...) {
        return nullptr;
    }
}

} // namespace hzm
