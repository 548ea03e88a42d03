// The temporal grouper of Lyra1Node: greedy neighbour growth over the TAM of the coincidence
// sequence, inference through the shared temporal-group core, and the "Grouper17" state text.
#ifndef HZM_ALGORITHMS_LYRA1_GROUPER_HPP
#define HZM_ALGORITHMS_LYRA1_GROUPER_HPP

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "hzm/algorithms/TemporalGroups.hpp"
#include "hzm/common/LoggingException.hpp"

namespace hzm {

class Lyra1Grouper : public TemporalGroups {
public:
    // (coincidence index, count) pairs, one per coincidence, indices exactly 0 .. n-1.
    typedef std::vector<std::pair<UInt, UInt>> CoincidenceCounts;

    Lyra1Grouper(bool symmetricTime, UInt transitionMemory, UInt topNeighbors, UInt maxNGroups, UInt maxGroupSize,
                 bool overlappingGroups, Real largeGroupPenalty, UInt mode, double modelComplexity);
    explicit Lyra1Grouper(std::istream& inStream);
    ~Lyra1Grouper() override;

    static UInt parseMode(const std::string& text);

    void setTransitionMemory(UInt hms);
    void setTopNeighbors(UInt tn);
    void setMaxGroupSize(UInt mgs);
    void setMaxNGroups(UInt maxNGroups);
    // setMaxNGroups's check: every group formed fits the limit (Serving::keep: hzm::NotServed).
    void checkMaxNGroups(UInt maxNGroups, hzm::Serving serving) const;

    // Forms the groups and the group matrix. A grouping that fails changes nothing.
    void group(const CoincidenceCounts& counts);

    void saveState(std::ostream& outStream) const;

    // Bottom-up inference with TBI set 0: x holds one value per coincidence, y one per group.
    void infer(const Real* x, const Real* xEnd, Real* y) { inferGroups(x, xEnd, 0, y); }
    std::vector<Real>& getTBICellOutputs(UInt grpIdx) { return cellOutputs(0, grpIdx); }

private:
    Lyra1Grouper(const Lyra1Grouper&) = delete;
    Lyra1Grouper& operator=(const Lyra1Grouper&) = delete;

    void readState(std::istream& inStream);

    std::vector<UInt> topNeighborsOf(UInt c, const std::vector<char>* excluded, const CoincidenceCounts& countsByIndex,
                                     const hzm::SparseMatrix<UInt>& T) const;
};

} // namespace hzm

#endif
