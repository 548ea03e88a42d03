// What the Lyra1 node tests share beyond NodeTestSupport.hpp: a node kept after a failed init,
// and a node whose children change size after init.
#ifndef HVX_TESTS_PLUGINS_PALLIDEX_LYRA1_TEST_SUPPORT_HPP
#define HVX_TESTS_PLUGINS_PALLIDEX_LYRA1_TEST_SUPPORT_HPP

#include <memory>
#include <string>
#include <vector>

#include "hzm/common/Exception.hpp"
#include "platform/runtime/Runtime.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"

namespace lyra1_test {

// A node made from a state and initialised, kept whether or not its init succeeded.
inline std::unique_ptr<hvxrt::Node>
loadAnyway(hvxrt::Runtime& rt, const std::string& type, const hvxrt::NodeConfig& cfg, const std::string& state) {
    std::unique_ptr<hvxrt::Node> node = rt.newNode(type, cfg);
    node->setState(state);
    node->create();
    node->init();
    return node;
}

// Initialises a T over two children of two elements and an output of three, changes the children
// to the given sizes and computes: the line of the refusal, 0 for none.
template <class T>
int lineAfterChildrenBecome(const char* type, const char* output, const std::string& state,
                            const std::vector<size_t>& sizes, std::string* message = nullptr) {
    node_test::FakeRange ranges[3];
    node_test::FakeInfo info(type, output);
    for (int i = 0; i < 2; ++i) {
        ranges[i].data.assign(2, 0.5f);
        info.inputs.children.ranges.push_back(&ranges[i]);
    }
    info.state.text = state;
    T node;
    node.init(info);
    info.inputs.children.ranges.clear();
    for (size_t i = 0; i < sizes.size(); ++i) {
        ranges[i].data.assign(sizes[i], 0.25f);
        info.inputs.children.ranges.push_back(&ranges[i]);
    }
    try {
        node.compute();
    } catch (const hzm::Exception& e) {
        if (message) *message = e.messageText();
        return e.getLineNumber();
    }
    return 0;
}

// Child sizes after init over {2, 2}: one grown, one shrunk, one more child, one fewer, unchanged.
struct ChildChange {
    std::vector<size_t> sizes;
    int line;
};

} // namespace lyra1_test

#endif
