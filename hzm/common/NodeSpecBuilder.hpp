// hzm::NodeSpecBuilder: assembles a node type's HZM_NodeSpec inside its getNodeSpec.
//   hzm::NodeSpecBuilder b("SpatialPoolerNode", "description", 1 /* multiNode */);
//   b.addOutput("bottomUpOut", "...");  b.addInput("bottomUpIn", "...");
//   b.addCommand("name", "usage");
//   b.addParameter("name", HZM_TYPE_UINT32, "description", 1, 7, "interval: [0, ...)", "0");
//   return b.getSpec();   // stored in the module registry until unload; first spec per name wins
// A duplicate name within one kind fails a check ("NodeSpecBuilder", 118/141/160/178).
#ifndef HZM_COMMON_NODE_SPEC_BUILDER_HPP
#define HZM_COMMON_NODE_SPEC_BUILDER_HPP

#include <string>
#include <vector>

#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

namespace hzm {

class NodeSpecBuilder {
public:
    NodeSpecBuilder(const char* nodeType, const char* description, UInt32 multiNode);
    NodeSpecBuilder(const NodeSpecBuilder& other);
    NodeSpecBuilder& operator=(const NodeSpecBuilder&) = delete;
    ~NodeSpecBuilder();

    void addInput(const char* name, const char* description);
    void addOutput(const char* name, const char* description);
    void addCommand(const char* name, const char* description);
    void addParameter(const char* name, UInt32 dataType, const char* description, UInt32 elementCount,
                      UInt32 accessMode, const char* constraints, const char* defaultValue);

    HZM_NodeSpec* getSpec();

    // The spec registered under a type name, or null.
    static const HZM_NodeSpec* registeredSpec(const std::string& nodeType);

private:
    struct InputEntry {
        std::string name, description;
        HZM_InputSpec rec;
    };
    struct OutputEntry {
        std::string name, description;
        HZM_OutputSpec rec;
    };
    struct CommandEntry {
        std::string name, description;
        HZM_CommandSpec rec;
    };
    struct ParameterEntry {
        std::string name, description, constraints, defaultValue;
        bool hasDefault;
        HZM_ParameterSpec rec;
    };

    void flatten();
    void freeArrays();
    void repoint();

    HZM_NodeSpec header_; // first: a builder pointer is a pointer to its spec
    std::string description_;
    std::string nodeType_;
    std::vector<InputEntry> inputs_;
    std::vector<OutputEntry> outputs_;
    std::vector<CommandEntry> commands_;
    std::vector<ParameterEntry> parameters_;
};

} // namespace hzm

#endif
