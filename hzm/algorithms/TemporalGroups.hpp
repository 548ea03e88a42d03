// Temporal groups shared by the two groupers: the members, the group matrix, time-based
// inference (TBI) and the maxProp / sumProp / tbi inference modes, plus the part of the
// grouper state text that both groupers write and read the same way.
//
// Both groupers report their checks with messages that say "Grouper::..."; the file name and
// line of each check differ per class, so the deriving class hands them in (TemporalGroupsSite).
#ifndef HZM_ALGORITHMS_TEMPORAL_GROUPS_HPP
#define HZM_ALGORITHMS_TEMPORAL_GROUPS_HPP

#include <deque>
#include <iosfwd>
#include <set>
#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/TAM.hpp"

namespace hzm {

// Where the checks of the shared code are reported from, per grouper class.
struct TemporalGroupsSite {
    const char* file;
    int tbiWeightsLine;     // getTBIWeights: group index out of range
    int tbiCellOutputsLine; // getTBICellOutputs: group index out of range
    int tbiSetsLine;        // initTBI / tbi inference: unusable number of TBI sets
    int saveBadStreamLine;
    // readState
    int readBadStreamLine;
    int readWrongTagLine;
    int readTopNeighborsLine;
    int readMaxNGroupsLine;
    int readMaxGroupSizeLine;
    int readHistorySizeLine;
    int readNGroupsLine;
    int readGroupSizeLine;
    int readMemberLine;
    int readMergeFirstLine;
    int readMergeSecondLine;
    int readTruncatedLine;       // a token missing or not a number
    int readGroupMatrixLine;     // group matrix that does not fit the groups and the TAM
    int readHistoryStateLine;    // inline history state outside the count matrix
    int readMergeFirstBelowLine; // merge index equal to the row count: one past the groups
    int readMergeSecondBelowLine;
};

class TemporalGroups {
public:
    typedef std::set<UInt> Group; // ascending TAM state indices, no repeats
    typedef std::vector<Group> Groups;
    typedef std::pair<UInt, UInt> Merge;

    // Inference modes shared by both groupers.
    enum { maxProp = 0, sumProp = 1, tbi = 2 };

    // The most TBI cell-state sets a grouper builds; a loaded state asking for more is refused
    // at first use instead of allocating from an unchecked count.
    static constexpr UInt kMaxTBISets = 65536;

    virtual ~TemporalGroups();

    UInt getNGroups() const { return UInt(groups_.size()); }

    void initTBI();
    void clearTBI();
    void resetTBIHistory();
    // Zeroes the cells of one TBI set only (a grouper shared by several nodes keeps one per node).
    void resetTBIHistory(UInt tbi);

    // Rebuilds the group matrix from the groups: row g holds the members' weights, normalised.
    void computeGroupMatrix(const std::vector<Real>& weights);

    // The group's TBI weight matrix; builds the TBI data first when there is none.
    const hzm::SparseMatrix<Real>& getTBIWeights(UInt grpIdx);

    // The groups, with every state replaced by its coincidence when the TAM runs its sequencer.
    Groups getGroups() const;
    void writeGroups(std::ostream& out) const { writeGroupList(out, getGroups()); }

    std::deque<UInt> getHistory() const;
    hzm::TAM& getTam() { return tam_; }
    const hzm::TAM& getTam() const { return tam_; }
    UInt getMode() const { return mode_; }
    void setMode(UInt mode) { mode_ = mode; }

    bool getSymmetricTime() const { return symmetricTime_; }
    void setSymmetricTime(bool on) { symmetricTime_ = on; }
    bool getOverlappingGroups() const { return overlappingGroups_; }
    void setOverlappingGroups(bool on) { overlappingGroups_ = on; }
    UInt getTopNeighbors() const { return topNeighbors_; }
    UInt getMaxNGroups() const { return maxNGroups_; }
    UInt getMaxGroupSize() const { return maxGroupSize_; }
    bool getRescaleTBI() const { return rescaleTBI_; }
    UInt getNTBIs() const { return nTBIs_; }
    Real getLargeGroupPenalty() const { return largeGroupPenalty_; }
    const std::vector<Merge>& getMerges() const { return merges_; }
    const Groups& groupsRef() const { return groups_; }
    const hzm::SparseMatrix<Real>& getGroupMatrix() const { return groupMatrix_; }

    // Drops the groups, the group matrix and the TBI data (the groups no longer name valid states).
    void clearGroups();

    // The number of input values inference reads: one past the largest column of the group
    // matrix and the largest coincidence of any member.
    UInt inputSpan() const;

protected:
    // A copy for work done aside; the site is the same static record.
    TemporalGroups(const TemporalGroups&) = default;

    TemporalGroups(const TemporalGroupsSite& site, UInt mode, bool symmetricTime, UInt topNeighbors, UInt maxNGroups,
                   UInt maxGroupSize, bool overlappingGroups, bool rescaleTBI, Real largeGroupPenalty);

    // Inference from one value per input element to one value per group, in modes 0 to 2.
    // Returns false (and writes nothing) for any other mode.
    bool inferGroups(const Real* x, const Real* xEnd, UInt tbiIdx, Real* y);

    // Cell outputs of TBI set tbiIdx for group grpIdx; builds the TBI data first when there is none.
    std::vector<Real>& cellOutputs(UInt tbiIdx, UInt grpIdx);

    static void writeGroupList(std::ostream& out, const Groups& groups);

    // The group matrix of groups over the TAM's states, built into out.
    void buildGroupMatrix(const Groups& groups, const std::vector<Real>& weights, hzm::SparseMatrix<Real>& out) const;
    // Takes groups and their matrix over (the arguments get the old ones) and drops the TBI data.
    void commitGroups(Groups& groups, hzm::SparseMatrix<Real>& matrix) noexcept;

    // Fields 2 to 15 of the grouper texts (everything after the tag).
    void writeCommonState(std::ostream& out, const char* tag) const;
    // Reads a grouper text whose tag is "Grouper" (version 10) or "Grouper13" to
    // "Grouper<maxVersion>", fields up to the merge list; returns the version.
    int readCommonState(std::istream& in, int maxVersion);
    // Fails the truncation check unless the last read succeeded.
    void checkRead(std::istream& in) const;

    const TemporalGroupsSite& site_;

    // Members shared by both groupers, in this order.
    UInt mode_;
    bool symmetricTime_;
    UInt topNeighbors_;
    UInt maxNGroups_;
    UInt maxGroupSize_;
    bool overlappingGroups_;
    bool rescaleTBI_;
    hzm::TAM tam_;
    Groups groups_;
    hzm::SparseMatrix<Real> groupMatrix_;
    UInt nTBIs_;
    std::vector<hzm::SparseMatrix<Real>> tbiCellWeights_;
    std::vector<std::vector<std::vector<Real>>> tbiCellOutputs_;
    std::vector<Real> tbiScratch_;
    Real largeGroupPenalty_;
    std::vector<Merge> merges_;

private:
    // The sections of the common state text, in order; each reads and checks its own fields.
    // The tag: its version (10 for "Grouper", else 13 to maxVersion), or the tag check fails.
    int readTag(std::istream& in, int maxVersion);
    // The mode and the symmetric flag; before version 15 the TAM's transition memory too.
    void readModeAndMemory(std::istream& in, int version);
    // The greedy-grouping limits, each above 0, and from version 13 the overlap flag.
    void readGroupingLimits(std::istream& in, int version);
    // The TAM, its own text from version 15, an inline history and count matrix before; square.
    void readTam(std::istream& in, int version);
    // Before version 15: the history of node 0, each state a row of the count matrix after it.
    void readInlineTam(std::istream& in);
    // The groups, each non-empty and every member a state of the TAM.
    void readGroups(std::istream& in);
    // The group matrix when one was saved (a column count above 0): one row per group.
    void readGroupMatrix(std::istream& in);
    // From version 14 the TBI data is dropped; from version 17 the number of TBI sets is read.
    void readTBISets(std::istream& in, int version);
    // From version 16 the large-group penalty and the merge list, each index below the TAM rows.
    void readMerges(std::istream& in, int version);

    void inferTBI(const Real* x, const Real* xEnd, UInt tbiIdx, Real* y);
    // maxProp and sumProp read one value per state: after split rounds the states outnumber
    // the input, so each state reads its coincidence's value.
    const Real* stateInputs(const Real* x, UInt nx);

    std::vector<UInt> stateCoincidence_; // per group-matrix column
    UInt stateSpan_;                     // one past the largest coincidence a stored column reads
    UInt stateMapKey_[3];                // columns, TAM rows and split states it was built for
    std::vector<Real> stateInput_;
};

} // namespace hzm

#endif
