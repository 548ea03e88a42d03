/*
 * Keeps counts of transitions between states as a square UInt matrix: row s, column t counts how
 * often state s followed state t. learn turns an incoming coincidence into a state through c2s_,
 * which stores state+1 keyed by (previous state, coincidence), and adds weights for the node's
 * history to that state's row. computeHOT adds new states for heavy transitions, recording each
 * one in s2c_ (new state to the coincidence it splits) and in c2s_. removeUnusedStates and
 * collapseStates read those two maps back. saveState and readState write and read every part in
 * the same fixed order.
 */
#include "hzm/math/TAM.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>

#include "hzm/common/LoggingException.hpp"
#include "hzm/math/TextTokens.hpp"

namespace hzm {

namespace {

using text::putUInt;

// Appends the signed decimal and a blank. twenty-four bytes hold any int64_t, sign included.
inline void putInt(std::string& s, int64_t n) {
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
    s.append(buf, r.ptr);
    s.push_back(' ');
}

inline void putText(std::ostream& out, const std::string& s) {
    out.write(s.data(), std::streamsize(s.size()));
}

// Counts stop at the largest UInt: a wrap would turn a frequent transition into a rare one, or
// into 0, which is no count at all.
inline UInt addCounts(UInt a, UInt b) {
    return b > UINT_MAX - a ? UINT_MAX : a + b;
}

// The leading optionally signed decimal number of a token (0 when there is none), saturated.
int64_t leadingNumber(const std::string& tok) {
    // Examples: "+12ab" gives 12, "-7" gives -7, and "-" or "abc" give 0, since no digit follows
    // the optional sign.
    std::size_t e = 0;
    if (e < tok.size() && (tok[e] == '+' || tok[e] == '-')) ++e;
    const std::size_t digits = e;
    while (e < tok.size() && std::isdigit(static_cast<unsigned char>(tok[e])))
        ++e;
    if (e == digits) return 0;
    int64_t v = 0;
    text::parseInt64(tok.data(), tok.data() + e, v);
    return v;
}

} // namespace

// One node history, a memory of one previous state and a window count of 1; maxPerStage_ -1 means
// computeHOT takes every transition as a candidate.
TAM::TAM()
    : SparseMatrix<UInt>(0, 0), transitionMemory_(1), history_(1), windowCount_(1), modelComplexity_(0), stateCount_(0),
      windowLength_(0), maxPerStage_(-1), maxCoincidenceSplitsPerRound_(0), handleSelfTransitions_(false), s2c_(),
      c2s_(0, 0) {}

TAM::TAM(UInt transitionMemory, UInt windowCount, Real modelComplexity, UInt windowLength, int32_t maxPerStage,
         UInt maxCoincidenceSplitsPerRound, bool handleSelfTransitions)
    : SparseMatrix<UInt>(0, 0), transitionMemory_(transitionMemory), history_(1), windowCount_(windowCount),
      modelComplexity_(modelComplexity), stateCount_(0), windowLength_(windowLength), maxPerStage_(maxPerStage),
      maxCoincidenceSplitsPerRound_(maxCoincidenceSplitsPerRound), handleSelfTransitions_(handleSelfTransitions),
      s2c_(), c2s_(0, 0) {
    HZM_CHECK(transitionMemory_ > 0, "TAM", 60)
        << "TAM "
        << "Invalid history max size: " << transitionMemory << " - History max size should be  > 0";
}

// Split states are the keys of s2c_, so the rows not among them are coincidences; the result is 0
// when the map has as many entries as there are rows or more.
UInt TAM::nCoincidences() const {
    return s2c_.size() < nrows ? nrows - UInt(s2c_.size()) : 0;
}

// Learns and commits at once: with no chance to roll back, finishLearn trims the history straight
// away.
void TAM::learn(UInt coincidence, UInt node) {
    LearnUndo undo;
    learn(coincidence, node, undo);
    finishLearn(undo);
}

// Call order: this, then either finishLearn(undo) to commit or undoLearn(undo) to roll back. The
// history is not trimmed here, so undoLearn can restore it by popping the front alone.
void TAM::learn(UInt coincidence, UInt node, LearnUndo& undo) {
    HZM_CHECK(node < history_.size(), "TAM", 100)
        << "TAM::learn(): "
        << "Invalid node index: " << node << " - Should be < " << history_.size();
    History& h = history_[node];
    UInt s = coincidence;
    // With windowCount_ 0, or with no previous state on the node, the coincidence number itself is
    // the state.
    if (windowCount_ != 0 && !h.empty()) {
        const UInt p = h.front();
        if (p < c2s_.nRows() && coincidence < c2s_.nCols()) {
            const UInt v = c2s_.get(p, coincidence);
            // c2s_ stores state+1, so a stored 0 means no mapping and the coincidence stays the
            // state.
            if (v != 0) s = v - 1;
        }
    }
    // Keeps s + 1 below 2^32, so rows and cols just below cannot wrap to 0.
    HZM_CHECK(s < 0xFFFFFFFFu, "TAM", 112)
        << "TAM::learn(): "
        << "Invalid state: " << s;
    // Everything that may fail comes first: the matrix changes once nothing can.
    const bool grow = s >= nrows || s >= ncols;
    const UInt rows = std::max(nrows, s + 1), cols = std::max(ncols, s + 1);
    // The row table must have a slot for s before rowCols[s] is read below, even while nrows still
    // excludes it.
    if (grow && rows >= nrows_max) reserveRows(rows);
    undo = LearnUndo();
    undo.node = node;
    undo.row = s;
    undo.rows = nrows;
    undo.cols = ncols;
    // A slot at or above the row count is empty.
    const UInt len = s < nrows ? nnzr[s] : 0;
    if (!h.empty()) {
        UInt k = 0;
        if (transitionMemory_ == 1) {
            // p is where h[0] sits in the sorted row or where it would be inserted. An existing
            // entry is only bumped in place, which is recorded as its index and old value.
            const UInt p = len > 0 ? lowerBoundInRow(s, h[0]) : 0;
            if (p < len && rowCols[s][p] == h[0]) {
                undo.bumped = p;
                undo.bumpedValue = rowValues[s][p];
            } else {
                // Builds the row with h[0] added as count 1 at p, keeping columns ascending.
                // Example: columns [2, 9] and h[0] = 5 give [2, 5, 9], with k = 3.
                ensureScratch_(len + 1);
                std::copy(rowCols[s], rowCols[s] + p, colScratch);
                std::copy(rowValues[s], rowValues[s] + p, valueScratch);
                colScratch[p] = h[0];
                valueScratch[p] = 1;
                std::copy(rowCols[s] + p, rowCols[s] + len, colScratch + p + 1);
                std::copy(rowValues[s] + p, rowValues[s] + len, valueScratch + p + 1);
                k = len + 1;
            }
        } else {
            // A history longer than the memory (after the memory was lowered)
            // credits only its transitionMemory_ most recent states.
            k = addWeights_(s, h, std::min<std::size_t>(h.size(), transitionMemory_));
        }
        // bumped still holding 0xFFFFFFFF, the value tested throughout for no bump, means the
        // merged row is in the scratch. It is copied into arrays owned by undo, to be swapped into
        // place at the end.
        if (undo.bumped == 0xFFFFFFFFu) {
            splitCompactRows();
            undo.cols_.reset(detail::allocArray<UInt>(k));
            undo.values_.reset(detail::allocArray<UInt>(k));
            std::copy(colScratch, colScratch + k, undo.cols_.get());
            std::copy(valueScratch, valueScratch + k, undo.values_.get());
            undo.count = k;
            undo.swapped = true;
        }
    }
    // The new state becomes the newest history entry. It is pushed even when the history was
    // empty, so the next learn on this node has a previous state.
    h.push_front(s);
    undo.pushed = true;

    if (grow) {
        // As resize does: wider work rows come on next use.
        if (cols > ncols) dropScratch_();
        nrows = rows;
        ncols = cols;
    }
    // Only pointer swaps and an increment follow, so the matrix changes only after every step that
    // may throw has run.
    if (undo.swapped) {
        swapRow_(undo);
    } else if (undo.bumped != 0xFFFFFFFFu) {
        UInt& value = rowValues[s][undo.bumped];
        // A count at its type's largest value stays there instead of wrapping to 0.
        if (value < UINT_MAX) ++value;
    }
}

// Exchanges row s's arrays and length with those held by undo. Applying it twice restores both
// sides, which is how undoLearn puts the old row back while undo keeps the merged one.
void TAM::swapRow_(LearnUndo& undo) noexcept {
    const UInt s = undo.row;
    UInt* c = undo.cols_.release();
    UInt* v = undo.values_.release();
    std::swap(undo.count, nnzr[s]);
    undo.cols_.reset(rowCols[s]);
    undo.values_.reset(rowValues[s]);
    rowCols[s] = c;
    rowValues[s] = v;
}

// Does nothing unless learn got as far as pushing the state. It reverses the push, the row change
// and any growth of the shape. It clears pushed, so a second call does nothing.
void TAM::undoLearn(LearnUndo& undo) noexcept {
    if (!undo.pushed) return;
    history_[undo.node].pop_front();
    const UInt s = undo.row;
    if (undo.swapped) {
        swapRow_(undo);
    } else if (undo.bumped != 0xFFFFFFFFu) {
        rowValues[s][undo.bumped] = undo.bumpedValue;
    }
    // The rows above the old count are empty again.
    nrows = undo.rows;
    ncols = undo.cols;
    undo.pushed = false;
}

// Trims the node's history to transitionMemory_ states, dropping the oldest from the back. This
// also shortens histories left longer after the memory was lowered.
void TAM::finishLearn(const LearnUndo& undo) noexcept {
    if (!undo.pushed) return;
    History& h = history_[undo.node];
    while (h.size() > transitionMemory_)
        h.pop_back();
}

// Row s += weight tm - i at column h[i] for i < n, keeping the non-zero counts: the result of
// spreading the row into a dense row, adding and gathering it back, at the cost of the row's
// length instead of the column count.
UInt TAM::addWeights_(UInt s, const History& h, std::size_t n) {
    // Example: transitionMemory_ 3 and h = [5, 2, 5] (newest first) give the pairs (5,3), (2,2),
    // (5,1). Sorting them gives (2,2), (5,1), (5,3), and merging equal columns gives (2,2), (5,4).
    std::vector<std::pair<UInt, UInt>>& w = weights_;
    w.clear();
    for (std::size_t i = 0; i < n; ++i)
        w.push_back(std::make_pair(h[i], transitionMemory_ - UInt(i)));
    std::sort(w.begin(), w.end());
    std::size_t m = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (m > 0 && w[m - 1].first == w[i].first)
            w[m - 1].second = addCounts(w[m - 1].second, w[i].second);
        else
            w[m++] = w[i];
    }
    w.resize(m);

    const UInt len = s < nrows ? nnzr[s] : 0;
    const UInt* c = rowCols[s];
    const UInt* v = rowValues[s];
    ensureScratch_(len + UInt(m));
    UInt ia = 0, k = 0;
    std::size_t ib = 0;
    // Merges the sorted row with the sorted weights. Example: row [2:1, 9:1] plus (2,2), (5,4)
    // gives [2:3, 5:4, 9:1] in the scratch, and the function returns k = 3.
    while (ia < len || ib < m) {
        UInt col, val;
        if (ib == m || (ia < len && c[ia] < w[ib].first)) {
            col = c[ia];
            val = v[ia++];
        } else if (ia == len || w[ib].first < c[ia]) {
            col = w[ib].first;
            val = w[ib++].second;
        } else {
            col = c[ia];
            val = addCounts(v[ia++], w[ib++].second);
        }
        if (val != 0) {
            colScratch[k] = col;
            valueScratch[k++] = val;
        }
    }
    return k;
}

void TAM::resetHistory() {
    for (std::size_t i = 0; i < history_.size(); ++i)
        history_[i].clear();
}

// Reads node 0's history only, newest first, with each state mapped to its coincidence.
std::deque<UInt> TAM::getHistoryCoincidences() const {
    std::deque<UInt> out;
    if (history_.empty()) return out;
    const History& h = history_[0];
    for (History::const_iterator it = h.begin(); it != h.end(); ++it)
        out.push_back(stateToCoincidence(*it));
    return out;
}

// Each sum stops at UINT_MAX instead of wrapping.
std::vector<UInt> TAM::rowSums() const {
    std::vector<UInt> sums(nrows, 0);
    for (UInt i = 0; i < nrows; ++i) {
        UInt sum = 0;
        for (UInt k = 0; k < nnzr[i]; ++k)
            sum = addCounts(sum, rowValues[i][k]);
        sums[i] = sum;
    }
    return sums;
}

// A split state returns its coincidence. Any other state is shifted down by the number of split
// states below it. Example: s2c_ = {3:1, 5:0} maps 4 to 4 - 1 = 3. A state above every split
// state, such as 7, maps to itself.
UInt TAM::stateToCoincidence(UInt s) const {
    std::map<UInt, UInt>::const_iterator it = s2c_.find(s);
    if (it != s2c_.end()) return it->second;
    if (s2c_.empty() || s2c_.rbegin()->first < s) return s;
    const std::size_t below = std::size_t(std::distance(s2c_.begin(), s2c_.lower_bound(s)));
    return s - UInt(below);
}

// Grows c2s_ so that (prev, c) fits, then stores s + 1, keeping 0 free for no mapping.
void TAM::setC2S(UInt prev, UInt c, UInt s) {
    if (prev >= c2s_.nRows()) c2s_.resize(prev + 1, c2s_.nCols(), false);
    if (c >= c2s_.nCols()) c2s_.resize(c2s_.nRows(), c + 1, false);
    c2s_.setNonZero(prev, c, s + 1);
}

// Lists the transitions in row-major order with columns ascending; topTransitions depends on this
// order when counts are equal.
std::vector<TAM::RowColValue> TAM::listTransitions() const {
    std::vector<RowColValue> l;
    l.reserve(nNonZeros());
    for (UInt i = 0; i < nrows; ++i) {
        for (UInt k = 0; k < nnzr[i]; ++k) {
            RowColValue e = {i, rowCols[i][k], rowValues[i][k]};
            l.push_back(e);
        }
    }
    return l;
}

namespace {

typedef TAM::RowColValue RCV;

// Moves e down from the hole at t in a heap of n elements ordered by "greater count first
// goes to the bottom" (a min-heap on the count), then back up, as the classic heap-select does.
void siftDown(std::vector<RCV>& l, std::size_t t, std::size_t n, RCV e) {
    // Walks the hole down along the smaller child to a leaf, then sifts e back up. Example: l =
    // [4, 1], t = 0, n = 2 and e = 4 give [1, 4].
    std::size_t hole = t;
    while (2 * hole + 2 < n) {
        std::size_t child = 2 * hole + 2;
        // The right child is taken unless it is greater than the left, so ties go right.
        if (l[child].value > l[child - 1].value) --child;
        l[hole] = l[child];
        hole = child;
    }
    if (2 * hole + 2 == n) {
        l[hole] = l[2 * hole + 1];
        hole = 2 * hole + 1;
    }
    // Stops at t, so a call never touches elements above the subtree it was given.
    while (hole > t) {
        const std::size_t parent = (hole - 1) / 2;
        if (!(l[parent].value > e.value)) break;
        l[hole] = l[parent];
        hole = parent;
    }
    l[hole] = e;
}

} // namespace

// Returns up to limit transitions with the largest counts, largest first. A negative limit, or one
// above the count of non-zeros, keeps them all, and a limit of 0 returns 0 with dest empty.
UInt TAM::topTransitions(std::vector<RowColValue>& dest, int32_t limit) const {
    dest.clear();
    const UInt nnz = nNonZeros();
    if (nrows == 0 || nnz == 0) return 0;
    // Example: values [4, 1, 7, 3] with limit 2 give k = 2. The heap [1, 4] becomes [4, 7] when 7
    // replaces 1, 3 does not exceed 4, and the sort leaves [7, 4].
    const std::size_t k = (limit >= 0 && UInt(limit) <= nnz) ? std::size_t(limit) : std::size_t(nnz);
    std::vector<RowColValue> l = listTransitions();
    if (k > 0) {
        if (k > 1)
            for (std::size_t p = k / 2; p-- > 0;)
                siftDown(l, p, k, l[p]);
        // l[0] is the smallest count kept. A count equal to it does not displace it, so among
        // equal counts at the cut the ones listed first stay.
        for (std::size_t j = k; j < l.size(); ++j) {
            if (l[j].value > l[0].value) {
                const RowColValue e = l[j];
                l[j] = l[0];
                siftDown(l, 0, k, e);
            }
        }
        // Moves the smallest to the end each time, which leaves the first k entries in descending
        // order.
        for (std::size_t n = k; n > 1;) {
            --n;
            const RowColValue e = l[n];
            l[n] = l[0];
            siftDown(l, 0, n, e);
        }
    }
    dest.assign(l.begin(), l.begin() + std::ptrdiff_t(k));
    return UInt(k);
}

void TAM::computeHOT() {
    // Example: windowLength_ 100 and modelComplexity_ 0.5 give a = 0.5, a^4 = 0.0625 and a
    // threshold of 6.25. A transition is split off only when its row keeps more than 6.25 counts
    // without it.
    const Real a = Real(1) - modelComplexity_;
    const Real a2 = a * a;
    const Real a4 = a2 * a2;
    Real threshold = Real(windowLength_) * a4;
    if (threshold < 0) threshold = 0;
    // A limit of 0 means no limit beyond the row count. The budget counts splits per coincidence,
    // not per state.
    const UInt maxSplits = maxCoincidenceSplitsPerRound_ != 0 ? maxCoincidenceSplitsPerRound_ : nrows;

    // One counter per state, not per coincidence: a coincidence learned above the
    // previous round's state count is its own state here and needs a counter too.
    std::vector<UInt> splits(nrows, 0);
    // Exact totals: a saturated total less a count taken from it could otherwise wrap.
    std::vector<UInt64> remaining(nrows, 0);
    for (UInt i = 0; i < nrows; ++i)
        for (UInt k = 0; k < nnzr[i]; ++k)
            remaining[i] += rowValues[i][k];

    stateCount_ = std::max(stateCount_, nrows);
    c2s_.resize(stateCount_, c2s_.nCols(), false);

    struct NewState {
        UInt n, prev, coinc;
    };
    std::vector<NewState> created;
    std::vector<UInt> rowColsCopy, rowValsCopy;

    // With self-transitions handled, pass 0 takes only diagonal counts and pass 1 takes the top
    // transitions with the diagonal skipped. Otherwise one pass takes every transition alike.
    const int passes = handleSelfTransitions_ ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const bool selfPass = handleSelfTransitions_ && pass == 0;
        std::vector<RowColValue> cands;
        if (selfPass) {
            const UInt m = std::min(nrows, ncols);
            for (UInt i = 0; i < m; ++i) {
                const UInt v = get(i, i);
                if (v > 0) {
                    RowColValue e = {i, i, v};
                    cands.push_back(e);
                }
            }
        } else if (nrows > 0) {
            const UInt nnz = nNonZeros();
            // A negative maxPerStage_ takes every non-zero, capped at INT32_MAX to fit
            // topTransitions' limit.
            const int32_t limit = maxPerStage_ >= 0 ? int32_t(std::min<int64_t>(maxPerStage_, nnz))
                                                    : int32_t(std::min<int64_t>(nnz, INT32_MAX));
            topTransitions(cands, limit);
        }
        // Candidates from topTransitions come largest first, so the heaviest transitions use up
        // the split budget and the row totals first.
        for (std::size_t q = 0; q < cands.size(); ++q) {
            const UInt r = cands[q].row, c = cands[q].col, v = cands[q].value;
            if (handleSelfTransitions_ && ((r == c) != selfPass)) continue;
            if (v == 0) continue;
            std::map<UInt, UInt>::const_iterator it = s2c_.find(r);
            const UInt cr = it != s2c_.end() ? it->second : r;
            // Example: with the threshold 6.25, a row total of 20 splits off a count of 12, since
            // 8 remains, but not a count of 14, since 6 remains. remaining[r] falls with each
            // split, so later candidates of the same row must pass a smaller total.
            if (!(Real(remaining[r] - v) > threshold)) continue;
            if (cr >= splits.size() || splits[cr] >= maxSplits) continue;
            const UInt n = stateCount_++;
            // The new state n is what coincidence cr becomes after previous state c. Row n of c2s_
            // then copies row r, so n leads on as r does.
            setC2S(c, cr, n);
            // Copy row r out before appending: the append may re-allocate rows.
            rowColsCopy.clear();
            rowValsCopy.clear();
            if (r < c2s_.nRows()) {
                rowColsCopy.assign(c2s_.colsOfRow(r), c2s_.colsOfRow(r) + c2s_.nNonZerosOnRow(r));
                rowValsCopy.assign(c2s_.valuesOfRow(r), c2s_.valuesOfRow(r) + c2s_.nNonZerosOnRow(r));
            }
            // Row n may already exist when setC2S grew c2s_ past it; it is then emptied and
            // refilled instead of appended.
            if (c2s_.nRows() < n) c2s_.resize(n, c2s_.nCols(), false);
            if (c2s_.nRows() == n) {
                c2s_.addRow(rowColsCopy.begin(), rowColsCopy.end(), rowValsCopy.begin());
            } else {
                while (c2s_.nNonZerosOnRow(n) > 0)
                    c2s_.eraseNonZero(n, c2s_.nNonZerosOnRow(n) - 1);
                for (std::size_t k = 0; k < rowColsCopy.size(); ++k)
                    c2s_.setNonZero(n, rowColsCopy[k], rowValsCopy[k]);
            }
            remaining[r] -= v;
            s2c_.insert(std::make_pair(n, cr));
            NewState ns = {n, c, cr};
            created.push_back(ns);
            ++splits[cr];
        }
    }

    // Link new states that follow one another: b came from a's coincidence.
    std::map<UInt, std::vector<std::size_t>> byPrev;
    // Groups the new states by their previous state, to find chains of new states.
    for (std::size_t i = 0; i < created.size(); ++i)
        byPrev[created[i].prev].push_back(i);
    for (std::size_t ia = 0; ia < created.size(); ++ia) {
        std::map<UInt, std::vector<std::size_t>>::const_iterator bucket = byPrev.find(created[ia].coinc);
        if (bucket == byPrev.end()) continue;
        for (std::size_t q = 0; q < bucket->second.size(); ++q) {
            const std::size_t ib = bucket->second[q];
            // When b's previous state is a's coincidence, a new state a followed by b's
            // coincidence goes straight to new state b.
            if (ib != ia) setC2S(created[ia].n, created[ib].coinc, created[ib].n);
        }
    }
    // Each new state followed by its own coincidence stays in itself.
    if (handleSelfTransitions_)
        for (std::size_t i = 0; i < created.size(); ++i)
            setC2S(created[i].n, created[i].coinc, created[i].n);

    // Grows the counts to the new state count with their values kept. Every history is then
    // cleared, so learning after a round starts with no previous state on any node.
    resize(stateCount_, stateCount_, true);
    resetHistory();
}

// Removes split states that have no positive count in their row or column, then renumbers every
// later state in the counts, c2s_, s2c_ and the histories.
void TAM::removeUnusedStates() {
    const UInt oldN = nrows;
    const UInt first = nCoincidences();
    // Sized to cover every column index as well as every row, since columns can reach ncols.
    std::vector<char> colUsed(std::max(oldN, ncols), 0);
    for (UInt i = 0; i < nrows; ++i)
        for (UInt k = 0; k < nnzr[i]; ++k)
            if (rowValues[i][k] > 0) colUsed[rowCols[i][k]] = 1;
    std::vector<UInt> unused;
    for (UInt i = first; i < oldN; ++i) {
        // Only split states go: a coincidence learned above the split states is kept.
        if (s2c_.count(i) == 0) continue;
        bool rowUsed = false;
        for (UInt k = 0; k < nnzr[i] && !rowUsed; ++k)
            rowUsed = rowValues[i][k] > 0;
        if (!rowUsed && !colUsed[i]) unused.push_back(i);
    }
    if (unused.empty()) return;

    const UInt gone = 0xFFFFFFFFu;
    // unused is ascending, as the loop above builds it, which this merge needs. Example: six
    // states with unused = [4] map 0 to 3 onto themselves, 5 to 4, and 4 to gone.
    std::vector<UInt> newNumber(oldN, gone);
    {
        std::size_t u = 0;
        UInt next = 0;
        for (UInt i = 0; i < oldN; ++i) {
            if (u < unused.size() && unused[u] == i) {
                ++u;
                continue;
            }
            newNumber[i] = next++;
        }
    }

    deleteRows(unused.begin(), unused.end());
    {
        std::vector<UInt> cols;
        for (std::size_t u = 0; u < unused.size(); ++u)
            if (unused[u] < ncols) cols.push_back(unused[u]);
        deleteCols(cols.begin(), cols.end());
    }
    {
        std::vector<UInt> rows;
        for (std::size_t u = 0; u < unused.size(); ++u)
            if (unused[u] < c2s_.nRows()) rows.push_back(unused[u]);
        c2s_.deleteRows(rows.begin(), rows.end());
    }

    // Rebuilds c2s_ row by row. Targets are stored as state+1: a removed target drops its entry
    // and a kept one takes its new number plus 1.
    SparseMatrix<UInt> rebuilt(0, c2s_.nCols());
    std::vector<UInt> cols, vals;
    for (UInt i = 0; i < c2s_.nRows(); ++i) {
        cols.clear();
        vals.clear();
        for (UInt k = 0; k < c2s_.nNonZerosOnRow(i); ++k) {
            const UInt v = c2s_.valuesOfRow(i)[k];
            if (v == 0) continue;
            const UInt target = v - 1;
            if (target < oldN && newNumber[target] != gone) {
                cols.push_back(c2s_.colsOfRow(i)[k]);
                vals.push_back(newNumber[target] + 1);
            }
        }
        rebuilt.addRow(cols.begin(), cols.end(), vals.begin());
    }
    c2s_ = std::move(rebuilt);

    // Keys are renumbered, and entries whose key was removed are dropped. Values below the old
    // state count are renumbered too, and larger ones are kept as they are.
    std::map<UInt, UInt> s2c;
    for (std::map<UInt, UInt>::const_iterator it = s2c_.begin(); it != s2c_.end(); ++it)
        if (it->first < oldN && newNumber[it->first] != gone)
            s2c.insert(std::make_pair(newNumber[it->first], it->second < oldN ? newNumber[it->second] : it->second));
    s2c_.swap(s2c);

    // Histories follow the renumbering, so that learning again credits the states they name;
    // a deleted state leaves its history.
    for (std::size_t h = 0; h < history_.size(); ++h) {
        History kept;
        for (History::const_iterator it = history_[h].begin(); it != history_[h].end(); ++it)
            if (*it < oldN && newNumber[*it] != gone) kept.push_back(newNumber[*it]);
        history_[h].swap(kept);
    }

    // stateCount_ stops at 0 rather than wrapping.
    const UInt n = UInt(unused.size());
    stateCount_ = stateCount_ > n ? stateCount_ - n : 0;
}

// Sums the counts of all state pairs that map to the same pair of coincidences, with each sum
// stopping at UINT_MAX. Example: states 3 and 4 both mapping to coincidence 1 add their counts
// into dest row 1.
void TAM::collapseStates(SparseMatrix<UInt>& dest) const {
    const UInt nc = nCoincidences();
    dest.resize(nc, nc, false);
    for (UInt i = 0; i < nrows; ++i) {
        for (UInt k = 0; k < nnzr[i]; ++k) {
            const UInt v = rowValues[i][k];
            if (v == 0) continue;
            const UInt a = stateToCoincidence(i);
            const UInt b = stateToCoincidence(rowCols[i][k]);
            // A coincidence learned above the split states maps to itself and may lie
            // beyond the coincidence count: grow rather than write out of bounds.
            if (a >= dest.nRows() || b >= dest.nCols())
                dest.resize(std::max(dest.nRows(), a + 1), std::max(dest.nCols(), b + 1), false);
            dest.setNonZero(a, b, addCounts(dest.get(a, b), v));
        }
    }
}

// Existing histories are not trimmed here: learn credits at most tm of their states, and
// finishLearn trims them.
void TAM::setTransitionMemory(UInt tm) {
    HZM_CHECK(tm > 0, "TAM", 420)
        << "TAM::setTransitionMemory: "
        << "Invalid transition memory size: " << tm << " - Expecting value > 0";
    transitionMemory_ = tm;
}

// Writes the tag, the memory, the histories, the counts, the settings, the s2c_ pairs and c2s_, in
// the order readState reads them back.
void TAM::saveState(std::ostream& outStream) const {
    HZM_CHECK(outStream.good(), "TAM", 440)
        << "TAM::saveState(): "
        << "- Bad stream";
    std::string s("TAM4 ");
    putUInt(s, transitionMemory_);
    putUInt(s, history_.size());
    for (std::size_t i = 0; i < history_.size(); ++i) {
        putUInt(s, history_[i].size());
        for (History::const_iterator it = history_[i].begin(); it != history_[i].end(); ++it)
            putUInt(s, *it);
    }
    putText(outStream, s);
    toCSR(outStream);
    s.assign(" ");
    putUInt(s, windowCount_);
    char buf[32];
    // %g prints the model complexity with six significant digits.
    std::snprintf(buf, sizeof buf, "%g", double(modelComplexity_));
    s.append(buf);
    s.push_back(' ');
    putUInt(s, stateCount_);
    putUInt(s, windowLength_);
    putInt(s, maxPerStage_);
    putUInt(s, maxCoincidenceSplitsPerRound_);
    putUInt(s, handleSelfTransitions_ ? 1 : 0);
    putUInt(s, s2c_.size());
    for (std::map<UInt, UInt>::const_iterator it = s2c_.begin(); it != s2c_.end(); ++it) {
        putUInt(s, it->first);
        putUInt(s, it->second);
    }
    s.push_back(' ');
    putText(outStream, s);
    c2s_.toCSR(outStream);
}

// An untagged text (version 0) holds only the memory, the histories and the counts. Tagged texts
// add the settings, both state maps and the checks between them.
void TAM::readState(std::istream& inStream) {
    HZM_CHECK(inStream.good(), "TAM", 480)
        << "TAM::readState(): "
        << " - Bad stream";
    const int version = readTagAndMemory_(inStream);
    readHistories_(inStream);
    readCounts_(inStream);
    if (version == 0) return;
    readSequencerSettings_(inStream, version);
    readStateMap_(inStream);
    c2s_.fromCSR(inStream);
    checkStateMaps_();
}

int TAM::readTagAndMemory_(std::istream& inStream) {
    std::string tok;
    text::readWord(inStream, tok);
    int version = 0;
    int64_t memory = 0;
    bool tagged = false;
    // A token that starts with "TAM" but is not a known tag, such as "TAM2", counts as untagged.
    // Its leading number is then 0 and the check below rejects it.
    if (tok.compare(0, 3, "TAM") == 0) {
        if (tok == "TAM1.6")
            version = 1;
        else if (tok == "TAM1.6.1")
            version = 2;
        else if (tok == "TAM3")
            version = 3;
        else if (tok == "TAM4")
            version = 4;
        tagged = version != 0;
    }
    if (tagged) {
        UInt tm = 0;
        HZM_CHECK(text::readUInt(inStream, tm), "TAM", 500)
            << "TAM::readState(): "
            << "Could not read the transition memory";
        memory = tm;
    } else {
        // Untagged texts begin with the memory itself; for example "3" gives 3.
        memory = leadingNumber(tok);
    }
    {
        // A negative or oversized untagged memory must not pass as a huge unsigned value.
        const int64_t transitionMemory_ = memory;
        HZM_CHECK(transitionMemory_ > 0, "TAM", 508)
            << "TAM::readState(): Invalid transition memory: " << transitionMemory_ << " - Should be > 0";
        HZM_CHECK(transitionMemory_ <= 0xFFFFFFFFll, "TAM", 510)
            << "TAM::readState(): Invalid transition memory: " << transitionMemory_ << " - Should be < 2^32";
    }
    transitionMemory_ = UInt(memory);
    return version;
}

void TAM::readHistories_(std::istream& inStream) {
    UInt hs = 0;
    HZM_CHECK(text::readUInt(inStream, hs), "TAM", 516)
        << "TAM::readState(): "
        << "Could not read the history size";
    // At least one node history is needed, since learn and getHistoryCoincidences index into
    // history_.
    HZM_CHECK(hs > 0, "TAM", 517) << "TAM::readState(): Invalid history size: " << hs;
    // Histories grow as their states are read, never from the announced counts.
    history_.clear();
    for (UInt i = 0; i < hs; ++i) {
        UInt n = 0;
        HZM_CHECK(text::readUInt(inStream, n), "TAM", 522)
            << "TAM::readState(): "
            << "Could not read the length of history " << i;
        // Histories are filled as their states are read; the states are checked against the count
        // matrix once it has been read.
        history_.push_back(History());
        for (UInt k = 0; k < n; ++k) {
            UInt st = 0;
            HZM_CHECK(text::readUInt(inStream, st), "TAM", 527)
                << "TAM::readState(): "
                << "Could not read state " << k << " of history " << i;
            history_.back().push_back(st);
        }
    }
}

void TAM::readCounts_(std::istream& inStream) {
    fromCSR(inStream);
    // The counts must be square, since rows and columns both index states.
    HZM_CHECK(nRows() == nCols(), "TAM", 534)
        << "TAM::readState(): "
        << "Invalid count matrix: " << nRows() << " x " << nCols() << " - Should be square";
    for (std::size_t i = 0; i < history_.size(); ++i) {
        for (std::size_t k = 0; k < history_[i].size(); ++k) {
            const UInt st = history_[i][k];
            HZM_CHECK(st < nRows(), "TAM", 539)
                << "TAM::readState(): "
                << "Invalid value for history: " << st << " - History values should be less than tam size: " << nRows();
        }
    }
}

void TAM::readSequencerSettings_(std::istream& inStream, int version) {
    UInt wc = 0, sc = 0, wl = 0, extra = 0, mcs = 0, hst = 0;
    double mc = 0;
    int64_t mps = 0;
    bool ok = text::readUInt(inStream, wc) && text::readDouble(inStream, mc) && text::readUInt(inStream, sc);
    // Version 1 stores one more value before the window length, which is read and dropped.
    if (ok && version == 1) ok = text::readUInt(inStream, extra);
    ok = ok && text::readUInt(inStream, wl) && text::readInt64(inStream, mps);
    if (ok && version >= 3) ok = text::readUInt(inStream, mcs);
    if (ok && version >= 4) ok = text::readUInt(inStream, hst);
    HZM_CHECK(ok, "TAM", 558) << "TAM::readState(): "
                              << "Could not read the sequencer settings";
    // The model complexity must fit a float in magnitude and the per-stage limit must fit int32_t
    // before they are narrowed below.
    HZM_CHECK(std::fabs(mc) <= 3.4e38 && mps >= INT32_MIN && mps <= INT32_MAX, "TAM", 559)
        << "TAM::readState(): "
        << "Invalid sequencer settings: model complexity " << mc << ", max per stage " << mps;
    windowCount_ = wc;
    modelComplexity_ = Real(mc);
    stateCount_ = sc;
    windowLength_ = wl;
    maxPerStage_ = int32_t(mps);
    maxCoincidenceSplitsPerRound_ = version >= 3 ? mcs : 0;
    handleSelfTransitions_ = version >= 4 ? hst != 0 : false;
}

void TAM::readStateMap_(std::istream& inStream) {
    UInt ns = 0;
    HZM_CHECK(text::readUInt(inStream, ns), "TAM", 571)
        << "TAM::readState(): "
        << "Could not read the state map size";
    s2c_.clear();
    for (UInt i = 0; i < ns; ++i) {
        UInt key = 0, value = 0;
        const bool pairRead = text::readUInt(inStream, key) && text::readUInt(inStream, value);
        HZM_CHECK(pairRead, "TAM", 576)
            << "TAM::readState(): "
            << "Could not read state map entry " << i;
        // insert keeps the first value for a key that repeats in the text.
        s2c_.insert(std::make_pair(key, value));
    }
}

void TAM::checkStateMaps_() const {
    // The operations index with these; a text must keep them consistent.
    HZM_CHECK(stateCount_ <= nRows(), "TAM", 583)
        << "TAM::readState(): "
        << "Invalid state count: " << stateCount_ << " - Should be <= " << nRows();
    HZM_CHECK(s2c_.size() <= nRows(), "TAM", 585)
        << "TAM::readState(): "
        << "Invalid number of split states: " << s2c_.size() << " - Should be <= " << nRows();
    // A split state's coincidence is normally below the coincidence count, but a coincidence
    // learned above the split states after a round can be split too; it is still a state.
    for (std::map<UInt, UInt>::const_iterator it = s2c_.begin(); it != s2c_.end(); ++it) {
        HZM_CHECK(it->first < nRows() && it->second < nRows() && s2c_.count(it->second) == 0, "TAM", 590)
            << "TAM::readState(): "
            << "Invalid split state: " << it->first << " -> " << it->second << " - Should map a state < " << nRows()
            << " to a state that is not split";
    }
    // Every c2s_ value holds a state+1, so a value at most nRows() names a state below nRows(),
    // with 0 meaning none.
    for (UInt i = 0; i < c2s_.nRows(); ++i) {
        for (UInt k = 0; k < c2s_.nNonZerosOnRow(i); ++k) {
            const UInt v = c2s_.valuesOfRow(i)[k];
            HZM_CHECK(v <= nRows(), "TAM", 597)
                << "TAM::readState(): "
                << "Invalid state map value: " << v << " - Should be <= " << nRows();
        }
    }
}

} // namespace hzm
