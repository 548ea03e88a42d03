// Cloned learning's choice of node: how many nodes are offered, that none is offered twice, and
// that the first node learned ends the call.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <vector>

#include "plugins/pallidex/ClonedLearning.hpp"
#include "plugins/pallidex/SpatialPoolerNode.hpp"

namespace {

// Records each node offerDrawnNodes offers, in order, with a Random seeded by seed; the callback
// reports a node learned only when it equals learnedNode, and the default ~0u matches no candidate
// here, so every offer is refused.
std::vector<UInt> offered(std::vector<UInt> candidates, UInt maxAttempts, UInt64 seed, UInt learnedNode = ~0u) {
    Random random(seed);
    std::vector<UInt> order;
    const UInt offers = offerDrawnNodes(candidates, maxAttempts, random, [&](UInt node) {
        order.push_back(node);
        return node == learnedNode;
    });
    // The returned count must match the callback's calls.
    EXPECT_EQ(offers, order.size());
    return order;
}

TEST(ClonedLearning, APoolerRefusingEverythingIsOfferedAtMostMaxAttemptsDistinctNodes) {
    for (UInt n : {1u, 32u, 33u, 100u, 1024u, 1025u, 4096u}) {
        std::vector<UInt> nodes(n);
        std::iota(nodes.begin(), nodes.end(), 0u);
        const UInt maxAttempts = SpatialPoolerNode::defaultMaxNAttempts(n);
        const std::vector<UInt> order = offered(nodes, maxAttempts, 42);
        // With every offer refused, the call makes min(maxAttempts, n) offers.
        EXPECT_EQ(order.size(), std::min(maxAttempts, n)) << n << " nodes";
        EXPECT_EQ(std::set<UInt>(order.begin(), order.end()).size(), order.size()) << n << " nodes: a repeat";
    }
}

TEST(ClonedLearning, ANodeListedTwiceIsOfferedOnce) {
    // A node set whose ranges overlap lists nodes more than once.
    const std::vector<UInt> order = offered({0, 0, 1, 1, 2, 2}, 6, 5);
    // Six entries name three nodes, so even six attempts give only three offers.
    EXPECT_EQ(order.size(), 3u);
    EXPECT_EQ(std::set<UInt>(order.begin(), order.end()), (std::set<UInt>{0, 1, 2}));
}

TEST(ClonedLearning, TheFirstNodeLearnedEndsTheCallAndOneSeedGivesOneOrder) {
    std::vector<UInt> nodes(50);
    std::iota(nodes.begin(), nodes.end(), 0u);
    const std::vector<UInt> all = offered(nodes, 50, 9);
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(offered(nodes, 50, 9), all);
    // Offer 11 is all[10], so with the same seed the call stops there and yields all's first 11
    // entries.
    const UInt target = all[10];
    const std::vector<UInt> upTo = offered(nodes, 50, 9, target);
    EXPECT_EQ(upTo, std::vector<UInt>(all.begin(), all.begin() + 11));
    // No candidates, or zero attempts, means no offers.
    EXPECT_TRUE(offered({}, 8, 9).empty());
    EXPECT_TRUE(offered(nodes, 0, 9).empty());
}

} // namespace
