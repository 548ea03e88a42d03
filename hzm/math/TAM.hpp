#pragma once
// Time-adjacency matrix: counts of transitions previous state -> current state
// (row = current, column = previous), one history per node served, and the
// higher-order-state maps that split a coincidence into several states.

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"
#include "hzm/math/SparseMatrix.hpp"

namespace hzm {

class TAM : public SparseMatrix<UInt> {
public:
    struct RowColValue {
        UInt row;
        UInt col;
        UInt value;
    };
    struct RowColValueGreater {
        bool operator()(const RowColValue& a, const RowColValue& b) const { return a.value > b.value; }
    };
    typedef std::deque<UInt> History;

    TAM();
    TAM(UInt transitionMemory, UInt windowCount, Real modelComplexity, UInt windowLength, int32_t maxPerStage,
        UInt maxCoincidenceSplitsPerRound, bool handleSelfTransitions);

    // The count matrix itself.
    SparseMatrix<UInt>& counts() { return *this; }
    const SparseMatrix<UInt>& counts() const { return *this; }

    void learn(UInt coincidence, UInt node);
    // What one learn changed, kept so that the call it is part of can take it back until that call
    // stands.
    struct LearnUndo {
        UInt node = 0, row = 0, rows = 0, cols = 0, count = 0;
        bool pushed = false, swapped = false;
        UInt bumped = 0xFFFFFFFFu; // the position of a count raised in place
        UInt bumpedValue = 0;
        // The row the matrix does not hold: the new one before it is taken, the old one after.
        std::unique_ptr<UInt[]> cols_, values_;
    };
    // learn, keeping in undo what takes it back: one that throws changes nothing. Its history keeps
    // one state beyond the memory until finishLearn.
    void learn(UInt coincidence, UInt node, LearnUndo& undo);
    void undoLearn(LearnUndo& undo) noexcept;
    void finishLearn(const LearnUndo& undo) noexcept;
    void resetHistory();
    std::deque<UInt> getHistoryCoincidences() const;
    using SparseMatrix<UInt>::rowSums;
    std::vector<UInt> rowSums() const;
    UInt stateToCoincidence(UInt state) const;
    void setC2S(UInt prevState, UInt coincidence, UInt state);
    std::vector<RowColValue> listTransitions() const;
    UInt topTransitions(std::vector<RowColValue>& dest, int32_t limit) const;
    void computeHOT();
    void removeUnusedStates();
    void collapseStates(SparseMatrix<UInt>& dest) const;
    void setTransitionMemory(UInt tm);
    void saveState(std::ostream& outStream) const;
    void readState(std::istream& inStream);

    // Number of coincidences: rows minus split states.
    UInt nCoincidences() const;

    // Whether a splitting round is due at this learning iteration: at the end of each of the
    // first windowCount_ windows of windowLength_ iterations. A window length of 0 has no end.
    bool isWindowEnd(UInt iteration) const {
        return windowCount_ > 0 && windowLength_ > 0 && iteration > 0 && iteration % windowLength_ == 0 &&
               iteration / windowLength_ <= windowCount_;
    }

    // Settings and state, for the groupers and temporal nodes that own a TAM.
    UInt getTransitionMemory() const { return transitionMemory_; }
    UInt getWindowCount() const { return windowCount_; }
    void setWindowCount(UInt n) { windowCount_ = n; }
    Real getModelComplexity() const { return modelComplexity_; }
    void setModelComplexity(Real c) { modelComplexity_ = c; }
    UInt getStateCount() const { return stateCount_; }
    UInt getWindowLength() const { return windowLength_; }
    void setWindowLength(UInt n) { windowLength_ = n; }
    int32_t getMaxPerStage() const { return maxPerStage_; }
    void setMaxPerStage(int32_t n) { maxPerStage_ = n; }
    UInt getMaxCoincidenceSplitsPerRound() const { return maxCoincidenceSplitsPerRound_; }
    void setMaxCoincidenceSplitsPerRound(UInt n) { maxCoincidenceSplitsPerRound_ = n; }
    bool getHandleSelfTransitions() const { return handleSelfTransitions_; }
    void setHandleSelfTransitions(bool b) { handleSelfTransitions_ = b; }

    // Histories: one per node; front = most recent state. Every state put into a
    // history must be below nRows() and nCols().
    UInt nHistories() const { return UInt(history_.size()); }
    void setNHistories(UInt n) { history_.resize(n); }
    const History& getHistory(UInt node) const { return history_[node]; }
    History& getHistory(UInt node) { return history_[node]; }

    const std::map<UInt, UInt>& getS2C() const { return s2c_; }
    const SparseMatrix<UInt>& getC2S() const { return c2s_; }

private:
    // Row undo.row and the row undo holds change places.
    void swapRow_(LearnUndo& undo) noexcept;
    // Row s with weight tm - i added at column h[i] for i < n, into the work rows; returns its length.
    UInt addWeights_(UInt s, const History& h, std::size_t n);

    // The sections of readState, in the order of the text; each fails a check on what it cannot take.
    // The tag and transitionMemory_; returns the version (0: an untagged text).
    int readTagAndMemory_(std::istream& inStream);
    // history_: the history count, then each history's length and states, most recent first.
    void readHistories_(std::istream& inStream);
    // The count matrix, which must be square and above every history state.
    void readCounts_(std::istream& inStream);
    // windowCount_ to handleSelfTransitions_, as the version has them (defaults for the rest).
    void readSequencerSettings_(std::istream& inStream, int version);
    // s2c_: the entry count, then (split state, coincidence) pairs; a repeated key keeps its first value.
    void readStateMap_(std::istream& inStream);
    // The state count, s2c_ and c2s_ as read, against the count matrix's size.
    void checkStateMaps_() const;

    UInt transitionMemory_;
    std::vector<History> history_;
    UInt windowCount_;
    Real modelComplexity_;
    UInt stateCount_;
    UInt windowLength_;
    int32_t maxPerStage_;
    UInt maxCoincidenceSplitsPerRound_;
    bool handleSelfTransitions_;
    std::map<UInt, UInt> s2c_;
    SparseMatrix<UInt> c2s_;
    std::vector<std::pair<UInt, UInt>> weights_; // work list of learn
};

} // namespace hzm
