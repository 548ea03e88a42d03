// The built plug-in, loaded with dlopen and driven only through its records.
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/runtime/Runtime.hpp"
#include "tests/plugins/pallidex/NodeTypeCases.hpp"

namespace {

// A creation value for a parameter without a default: the first choice of an "enum: " list, or
// the lower bound of an "interval: " (one above it when the bound is exclusive).
std::string valueFromConstraint(const char* constraint) {
    std::string c = constraint ? constraint : "";
    if (c.rfind("enum: ", 0) == 0)
        return c.substr(6, c.find(',') == std::string::npos ? std::string::npos : c.find(',') - 6);
    if (c.rfind("interval: ", 0) == 0 && c.size() > 11) {
        double lower = std::atof(c.c_str() + 11);
        return std::to_string(static_cast<long>(c[10] == '(' ? lower + 1 : lower));
    }
    return "1";
}

const std::vector<std::string> registrationOrder = {
    "Lyra1SpatialPoolerNode", "Lyra1Node", "Lyra1TopNode", "Lyra1MultiNode", "TemporalPoolerNode", "SpatialPoolerNode"};

TEST(PluginLoad, StartsAndRegistersItsTypesInOrder) {
    hvxrt::Runtime rt;
    rt.load(PALLIDEX_PATH);
    HZM_DeinitFunction deinit = rt.initPlugin();
    ASSERT_NE(deinit, nullptr);
    EXPECT_EQ(deinit(), 0);
    EXPECT_TRUE(rt.logs(hvxrt::Level::error).empty());
    size_t last = 0;
    for (const hvxrt::RegisteredType& t : rt.types()) {
        SCOPED_TRACE(t.name);
        auto at = std::find(registrationOrder.begin(), registrationOrder.end(), t.name);
        ASSERT_NE(at, registrationOrder.end()) << "unknown node type";
        size_t index = static_cast<size_t>(at - registrationOrder.begin());
        EXPECT_GE(index, last);
        last = index;
        EXPECT_EQ(t.record.word0, 1u);
        EXPECT_EQ(t.record.word1, 0u);
        EXPECT_EQ(t.record.word6, 0u);
        ASSERT_NE(t.record.createNode, nullptr);
        ASSERT_NE(t.record.destroyNode, nullptr);
        ASSERT_NE(t.record.createInitialState, nullptr);
        ASSERT_NE(t.record.getNodeSpec, nullptr);
        EXPECT_EQ(t.record.destroyNode, rt.types()[0].record.destroyNode);
        HZM_NodeSpec* spec = t.record.getNodeSpec();
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(t.record.getNodeSpec(), spec);
        EXPECT_EQ(t.record.destroyNode(nullptr), -1);
    }
}

TEST(PluginLoad, NullServicesAndRefusal) {
    std::vector<std::string> names;
    {
        hvxrt::Runtime rt;
        rt.load(PALLIDEX_PATH);
        ASSERT_NE(rt.pluginEntry(), nullptr);
        EXPECT_EQ(rt.pluginEntry()(nullptr), nullptr);
        ASSERT_NE(rt.initPlugin(), nullptr);
        for (const auto& t : rt.types())
            names.push_back(t.name);
    }
    if (names.empty()) GTEST_SKIP() << "no node types in the plug-in yet";
    hvxrt::Runtime rt;
    rt.load(PALLIDEX_PATH);
    rt.refuse(names.back(), -3);
    EXPECT_EQ(rt.initPlugin(), nullptr);
    EXPECT_EQ(rt.types().size(), names.size() - 1);
    ASSERT_EQ(rt.logs(hvxrt::Level::error).size(), 1u);
    EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].file, "Plugin");
    EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].line, 163);
    EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].message,
              "Registration of node type " + names.back() + "failed. Error code=-3");
}

// Every registered type: create from its spec's creation parameters, init, compute, save,
// re-init from the saved state and destroy, all through the records, without a failure.
TEST(PluginLoad, DrivesEveryNodeTypeThroughItsRecords) {
    hvxrt::Runtime rt;
    rt.load(PALLIDEX_PATH);
    ASSERT_NE(rt.initPlugin(), nullptr);
    if (rt.types().empty()) GTEST_SKIP() << "no node types in the plug-in yet";
    for (const hvxrt::RegisteredType& t : rt.types()) {
        SCOPED_TRACE(t.name);
        const HZM_NodeSpec* spec = t.record.getNodeSpec();
        ASSERT_NE(spec, nullptr);
        hvxrt::NodeConfig cfg;
        // A category input is one element; every other input gets two children.
        for (uint32_t i = 0; i < spec->inputCount; ++i)
            cfg.input(spec->inputs[i].name, std::string(spec->inputs[i].name) == "categoryIn"
                                                ? std::vector<uint32_t>{1}
                                                : std::vector<uint32_t>{4, 4});
        for (uint32_t i = 0; i < spec->outputCount; ++i)
            cfg.output(spec->outputs[i].name, 9);
        for (uint32_t i = 0; i < spec->parameterCount; ++i) {
            const HZM_ParameterSpec& p = spec->parameters[i];
            if (p.accessMode & HZM_ACCESS_CREATE)
                cfg.param(p.name, p.defaultValue ? p.defaultValue : valueFromConstraint(p.constraints));
        }
        auto node = rt.newNode(t.name, cfg);
        rt.clearLogs();
        EXPECT_GE(node->createInitialState(), 0);
        ASSERT_TRUE(node->create());
        EXPECT_FALSE(node->state().empty());
        node->init();
        if (spec->inputCount > 0)
            for (float& v : node->input(spec->inputs[0].name))
                v = 1.0f;
        node->compute();
        node->compute();
        std::string saved = node->saveState();
        auto again = rt.newNode(t.name, cfg);
        again->setState(saved.empty() ? node->state() : saved);
        ASSERT_TRUE(again->create());
        again->init();
        again->compute();
        EXPECT_EQ(again->destroy(), 0);
        EXPECT_EQ(node->destroy(), 0);
        for (const auto& r : rt.reports())
            ADD_FAILURE() << r.file << ":" << r.line << " " << r.message;
    }
}

// Every type, learned, initialised again on a second node info: the same sizes or other ones, a
// state it refuses or the one it holds. The stand-in frees the first node info's records, so
// the sanitizer build sees any later read of them. Where the new ports serve what the node kept
// it computes on with them (a refused init keeps the state); where they cannot, compute reports
// that the node is not initialised, until an init on ports that serve it, which stays possible.
TEST(PluginLoad, EveryTypeInitsAgainOnASecondNodeInfoAndComputesOn) {
    hvxrt::Runtime rt;
    rt.load(PALLIDEX_PATH);
    ASSERT_NE(rt.initPlugin(), nullptr);
    for (const node_test::NodeTypeCase& c : node_test::nodeTypeCases()) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<hvxrt::Node> learner = rt.makeNode(c.type, c.config);
        node_test::computeSteps(*learner, 0, c.learnSteps);
        const std::string learned = learner->saveState();
        learner.reset();
        ASSERT_TRUE(rt.reports().empty()) << node_test::reportSince(rt, 0);
        const hvxrt::NodeConfig other = node_test::otherSizes(c.config);
        const struct {
            const char* what;
            const hvxrt::NodeConfig* cfg;
            std::string state;
        } rows[] = {{"same sizes, a refused state", &c.config, "not a state"},
                    {"same sizes, the state it holds", &c.config, learned},
                    {"other sizes, a refused state", &other, "not a state"},
                    {"other sizes, the state it holds", &other, learned}};
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            rt.clearLogs();
            std::unique_ptr<hvxrt::Node> node = rt.makeNodeFromState(c.type, c.config, learned);
            node->setState(r.state);
            node->init(*r.cfg);
            const bool refused = !rt.reports().empty();
            if (refused) {
                // It keeps the state as an init of that state on these ports would take it.
                const std::string kept = node_test::keptStateOn(rt, c.type, *r.cfg, learned);
                EXPECT_EQ(node->saveState(), kept);
            }
            rt.clearLogs();
            node_test::computeSteps(*node, c.learnSteps, 2);
            if (r.cfg == &c.config) {
                EXPECT_TRUE(rt.reports().empty()) << node_test::reportSince(rt, 0);
            } else if (!rt.reports().empty()) {
                // Ports that cannot serve the state kept: nothing of them is used.
                EXPECT_TRUE(refused);
                EXPECT_NE(rt.reports().back().message.find("before"), std::string::npos)
                    << node_test::reportSince(rt, 0);
                EXPECT_NE(rt.reports().back().message.find("initialized"), std::string::npos)
                    << node_test::reportSince(rt, 0);
                EXPECT_EQ(node->saveState(), learned);
                // On ports that serve it, the node computes again.
                node->setState(learned);
                node->init(c.config);
                rt.clearLogs();
                node_test::computeSteps(*node, c.learnSteps, 2);
                EXPECT_TRUE(rt.reports().empty()) << node_test::reportSince(rt, 0);
            }
            // What it saves without a report loads where it now computes.
            EXPECT_EQ(node_test::reloadFinding(rt, c.type, *node), "");
        }
    }
}

} // namespace
