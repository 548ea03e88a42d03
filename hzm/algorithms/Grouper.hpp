// The temporal grouper of TemporalPoolerNode: agglomerative grouping of the symmetrised TAM
// into a merge list that any number of groups can be read off, inference in maxProp, sumProp,
// tbi and hardcoded mode, hardcoded top-down, sampling and prediction over the TBI matrices,
// and the "Grouper19" state text.
#ifndef HZM_ALGORITHMS_GROUPER_HPP
#define HZM_ALGORITHMS_GROUPER_HPP

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hzm/algorithms/TemporalGroups.hpp"

namespace hzm {

class Grouper : public TemporalGroups {
public:
    enum { hardcoded = 3 };

    // One inner vector per step; the operations size and fill them.
    typedef std::vector<std::vector<Real>> Steps;
    // A uniformly distributed fraction in [0, 1), drawn by the random sampling mode.
    typedef std::function<double()> UniformSource;

    Grouper(bool handleSelfTransitions, UInt transitionMemory, Real largeGroupPenalty, UInt mode, UInt windowCount,
            UInt windowLength, int32_t maxPerStage, UInt maxCoincidenceSplitsPerRound, UInt segmentSize,
            bool rescaleTBI, double modelComplexity);
    explicit Grouper(std::istream& inStream);
    ~Grouper() override;

    // A copy for work done aside, to take the grouper's place once the work stands.
    std::unique_ptr<Grouper> clone() const;

    static UInt parseMode(const std::string& text);
    static std::string modeToString(UInt mode);
    std::string getModeName() const { return modeToString(mode_); }

    void setNTBIs(UInt n_tbis);
    void setTransitionMemory(UInt hms);
    void setAHCLargeGroupPenalty(Real lgp);
    void setRescaleTBI(bool on) { rescaleTBI_ = on; }
    UInt getSegmentSize() const { return segmentSize_; }

    // Clusters every state with transitions into one merge list, then forms nGroups groups.
    void AHCGroup(UInt nGroups);
    // Forms nGroups groups from the existing merge list.
    void groups_from_merges_(UInt nGroups);

    // Bottom-up inference with TBI set tbi; writes at most as many values as [y, yEnd) holds.
    void infer(const Real* x, const Real* xEnd, UInt tbi, Real* y, Real* yEnd);
    // Hardcoded top-down: bu holds the node's bottom-up input, one value per output element.
    void topDown(const Real* td, const Real* tdEnd, const Real* bu, const Real* buEnd, Real* out, Real* outEnd) const;

    // The count matrix folded to coincidences.
    hzm::TAM getCollapsedTam() const;

    Groups getGroups(bool expand) const { return expand ? TemporalGroups::getGroups() : groups_; }
    void writeGroups(std::ostream& out, bool expand) const { writeGroupList(out, getGroups(expand)); }
    std::vector<Real>& getTBICellOutputs(UInt tbi, UInt grpIdx) { return cellOutputs(tbi, grpIdx); }

    // Sampling mode 0 distribution, 1 single path by maximum, 2 single path by random draw.
    void sampleFromGroup(UInt grpIdx, UInt mode, const std::vector<Real>& initial, Steps& steps);
    // sampleFromGroup's check of its group index, for a caller that checks before it samples.
    // Builds the TBI data first when it is empty, as sampleFromGroup does.
    void checkSampleGroup(UInt grpIdx);
    // Prediction mode 0 coincidences, 1 groups.
    void predict(UInt tbi, UInt mode, Steps& steps);
    // The values of one predict step: one per group, or one per coincidence up to the largest a
    // member stands for.
    UInt predictStepValues(UInt mode) const;
    // The matrix entries and vector elements one step touches, besides the values it answers, of
    // predict and of sampleFromGroup over group grpIdx (1 for a group that is not there). Both
    // build the TBI data first when it is empty, as those operations do.
    UInt64 predictStepWork();
    UInt64 sampleStepWork(UInt grpIdx);
    // Defaults to the standard library generator.
    void setUniformSource(const UniformSource& source) { uniform_ = source; }

    void saveState(std::ostream& outStream) const;

private:
    Grouper(const Grouper&) = default;
    Grouper& operator=(const Grouper&) = delete;

    void readState(std::istream& inStream);
    UInt weightedChoice(const Real* begin, const Real* end) const;

    UInt segmentSize_;
    std::vector<std::vector<Real>> predictCells_;
    std::vector<Real> inferScratch_;
    UniformSource uniform_;
};

// Divides the range by its first largest element, unless that is within 1e-6 of 0.
void normalizeByMax(Real* begin, Real* end);

} // namespace hzm

#endif
