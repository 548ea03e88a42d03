// Cloned learning's choice of node: up to maxAttempts nodes drawn at random from the candidates
// are offered to the shared pooler until one is learned. A node refused once is not offered
// again in the same call, however often the node set lists it. The offer is injected, so the
// choice can be tested without a pooler or a runtime.
#ifndef PLUGINS_PALLIDEX_CLONEDLEARNING_HPP
#define PLUGINS_PALLIDEX_CLONEDLEARNING_HPP

#include <algorithm>
#include <vector>

#include "hzm/common/Random.hpp"
#include "hzm/common/Types.hpp"

// offer(node) returns true when the node's input was learned. Returns the number of offers made.
// The candidates are consumed: refused nodes are removed from them.
template <class Offer>
UInt offerDrawnNodes(std::vector<UInt>& candidates, UInt maxAttempts, Random& random, Offer offer) {
    const UInt attempts = std::min<UInt>(maxAttempts, UInt(candidates.size()));
    UInt offers = 0;
    for (UInt a = 0; a < attempts && !candidates.empty(); ++a) {
        const UInt node = candidates[random.drawUInt32(UInt32(candidates.size()))];
        ++offers;
        if (offer(node)) break;
        candidates.erase(std::remove(candidates.begin(), candidates.end(), node), candidates.end());
    }
    return offers;
}

#endif
