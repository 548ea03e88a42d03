// The cost of one compute through the node's record (entry point, failure guard, virtual call)
// against calling the node's compute directly.
#include <benchmark/benchmark.h>

#include "hzm/common/NodeBaseTemplate.hpp"

namespace {

class TrivialNode : public hzm::NodeBaseTemplate<TrivialNode> {
public:
    void compute() override { benchmark::DoNotOptimize(++count_); }
    static Int32 createInitialState(HZM_InitialStateInfo*, HZM_WriteBuffer*) { return 0; }
    static HZM_NodeSpec* getNodeSpec() { return nullptr; }

    // No ports and no state: every init stands.
    struct Ports {};
    struct Loaded {};
    void lookUpPorts(hzm::INodeInfo&, Ports&) {}
    void loadState(hzm::INodeInfo&, Ports&, Loaded&) {}
    bool keptStateServedBy(Ports&) const { return false; }
    void takePorts(Ports&) noexcept {}
    void commit(Ports&, Loaded&) noexcept {}

private:
    UInt64 count_ = 0;
};

void BM_ComputeThroughRecord(benchmark::State& state) {
    _HZM_Node* rec = hzm::NodeBaseTemplate<TrivialNode>::createNode(nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rec);
        rec->compute(rec);
    }
    hzm::NodeBase::destroyNode(rec);
}

void BM_ComputeDirect(benchmark::State& state) {
    TrivialNode node;
    TrivialNode* p = &node;
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        p->TrivialNode::compute();
    }
}

BENCHMARK(BM_ComputeThroughRecord);
BENCHMARK(BM_ComputeDirect);

} // namespace

BENCHMARK_MAIN();
