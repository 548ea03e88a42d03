/*
 * Keeps the shared grouper state: groups of TAM states, a group matrix that maps one value per
 * state to one value per group, time-based inference (TBI) data, and the common part of the state
 * text. buildGroupMatrix turns groups and per-state weights into matrix rows, and inferGroups then
 * picks maxProp, sumProp or TBI by mode_. The TBI weights and cell outputs are built lazily by
 * initTBI from the TAM, and clearTBI empties them so the next use rebuilds them. Each call that
 * replaces the groups or the matrix sets stateMapKey_[0] to kNoStateMap, so stateInputs rebuilds
 * its state-to-coincidence table. readCommonState reads the sections in the same order that
 * writeCommonState writes them.
 */
#include "hzm/algorithms/TemporalGroups.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <utility>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

namespace {
const UInt kNoStateMap = 0xFFFFFFFFu; // a column count no group matrix has

// The reader's checks bound counts and sizes by M and compare members as size_type.
typedef UInt size_type;
// Counts and sizes read from a stream must be strictly below M, so the largest UInt is always
// refused.
const UInt M = std::numeric_limits<UInt>::max();
// Prefix of every reader message, shared by both groupers.
const char* const kReadState = "Grouper::readState(): ";
} // namespace

// Some reader checks keep their historic form "x >= 0" on unsigned values.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wtype-limits"
#endif

// stateMapKey_ starts with kNoStateMap, so the first maxProp or sumProp call with split states
// builds the state table, and nTBIs_ starts at one TBI set.
TemporalGroups::TemporalGroups(const TemporalGroupsSite& site, UInt mode, bool symmetricTime, UInt topNeighbors,
                               UInt maxNGroups, UInt maxGroupSize, bool overlappingGroups, bool rescaleTBI,
                               Real largeGroupPenalty)
    : site_(site), mode_(mode), symmetricTime_(symmetricTime), topNeighbors_(topNeighbors), maxNGroups_(maxNGroups),
      maxGroupSize_(maxGroupSize), overlappingGroups_(overlappingGroups), rescaleTBI_(rescaleTBI), tam_(), groups_(),
      groupMatrix_(0, 0), nTBIs_(1), largeGroupPenalty_(largeGroupPenalty),
      stateSpan_(0), stateMapKey_{kNoStateMap, 0, 0} {}

TemporalGroups::~TemporalGroups() {}

// An empty tbiCellWeights_ is the signal that getTBIWeights, inferTBI and resetTBIHistory test, so
// the next TBI use calls initTBI.
void TemporalGroups::clearTBI() {
    tbiCellWeights_.clear();
    tbiCellOutputs_.clear();
    tbiScratch_.clear();
}

// The group matrix is emptied along with the groups, and the state-table key is invalidated so no
// stale column mapping survives.
void TemporalGroups::clearGroups() {
    stateMapKey_[0] = kNoStateMap;
    groups_.clear();
    groupMatrix_.resize(0, 0, true);
    clearTBI();
}

// Builds one weight matrix per group, cut from the TAM on the group's members and
// column-normalised, plus one zeroed cell vector per TBI set and group, sized to the group.
void TemporalGroups::initTBI() {
    clearTBI();
    // The set count is checked before anything is allocated, because nTBIs_ can come straight from
    // a loaded text.
    HZM_CHECK(nTBIs_ > 0 && nTBIs_ <= kMaxTBISets, site_.file, site_.tbiSetsLine)
        << "Grouper::initTBI: Invalid number of TBI sets: " << nTBIs_ << " - Should be > 0 and <= " << kMaxTBISets;

    hzm::SparseMatrix<UInt> symmetric(0, 0);
    const hzm::SparseMatrix<UInt>* T = &tam_;
    // With symmetricTime_, T points at the copy made by plusTransposeCopy instead of at tam_
    // itself.
    if (symmetricTime_) {
        tam_.plusTransposeCopy(symmetric);
        T = &symmetric;
    }

    const size_t nGroups = groups_.size();
    tbiCellWeights_.resize(nGroups, hzm::SparseMatrix<Real>(0, 0));
    size_t largest = 0;
    for (size_t g = 0; g < nGroups; ++g) {
        // Rows and columns are both the group's members in ascending order. For example, for group
        // {2,5,9}, index 1 stands for state 5, and the cell vector uses the same positions.
        T->extractSubMatrix(groups_[g], groups_[g], tbiCellWeights_[g]);
        tbiCellWeights_[g].normalizeColumns(Real(1));
        largest = std::max(largest, groups_[g].size());
    }

    tbiCellOutputs_.resize(nTBIs_);
    for (UInt t = 0; t < nTBIs_; ++t) {
        tbiCellOutputs_[t].resize(nGroups);
        for (size_t g = 0; g < nGroups; ++g)
            tbiCellOutputs_[t][g].assign(groups_[g].size(), Real(0));
    }
    // The scratch vector holds one row product per member, so the largest group sets its size.
    tbiScratch_.resize(largest);
}

void TemporalGroups::resetTBIHistory() {
    // The cell outputs exist only together with the weights, so with no weights there is nothing
    // to zero.
    if (tbiCellWeights_.empty()) return;
    for (size_t t = 0; t < tbiCellOutputs_.size(); ++t)
        for (size_t g = 0; g < tbiCellOutputs_[t].size(); ++g)
            std::fill(tbiCellOutputs_[t][g].begin(), tbiCellOutputs_[t][g].end(), Real(0));
}

void TemporalGroups::resetTBIHistory(UInt tbi) {
    // An index with no TBI set is ignored rather than reported.
    if (tbiCellWeights_.empty() || tbi >= tbiCellOutputs_.size()) return;
    for (size_t g = 0; g < tbiCellOutputs_[tbi].size(); ++g)
        std::fill(tbiCellOutputs_[tbi][g].begin(), tbiCellOutputs_[tbi][g].end(), Real(0));
}

// The matrix is built into a local and then swapped in, so groupMatrix_ is unchanged if the build
// throws.
void TemporalGroups::computeGroupMatrix(const std::vector<Real>& weights) {
    hzm::SparseMatrix<Real> matrix(0, 0);
    buildGroupMatrix(groups_, weights, matrix);
    stateMapKey_[0] = kNoStateMap;
    std::swap(groupMatrix_, matrix);
}

// Uses one dense row buffer of nStates values for every group. Members at or above nStates are
// skipped, and members past the end of weights keep 0. For example, group {1,3} with weights
// [.5,.2,.9,.6] gives row [0,.2,0,.6] before normalizeRow.
void TemporalGroups::buildGroupMatrix(const Groups& groups, const std::vector<Real>& weights,
                                      hzm::SparseMatrix<Real>& out) const {
    const UInt nStates = tam_.nRows();
    const UInt nGroups = UInt(groups.size());
    out.resize(nGroups, nStates, true);
    std::vector<Real> row(nStates, Real(0));
    for (UInt i = 0; i < nGroups; ++i) {
        for (Group::const_iterator m = groups[i].begin(); m != groups[i].end(); ++m)
            if (*m < nStates && *m < weights.size()) row[*m] = weights[*m];
        out.assignRowFromDense(i, row.data(), row.data() + row.size());
        // Only the members just written are reset, which leaves the buffer all zero for the next
        // group without refilling all nStates values.
        for (Group::const_iterator m = groups[i].begin(); m != groups[i].end(); ++m)
            if (*m < nStates) row[*m] = Real(0);
    }
    for (UInt i = 0; i < nGroups; ++i)
        out.normalizeRow(i, Real(1));
}

// The swaps hand the old groups and matrix back through the arguments and cannot throw. The TBI
// data is dropped because it was built for the old groups.
void TemporalGroups::commitGroups(Groups& groups, hzm::SparseMatrix<Real>& matrix) noexcept {
    groups_.swap(groups);
    std::swap(groupMatrix_, matrix);
    stateMapKey_[0] = kNoStateMap;
    clearTBI();
}

// Builds the TBI data on first use. The reference points into tbiCellWeights_, which the next
// clearTBI or initTBI replaces.
const hzm::SparseMatrix<Real>& TemporalGroups::getTBIWeights(UInt grpIdx) {
    if (tbiCellWeights_.empty()) initTBI();
    HZM_CHECK(grpIdx < tbiCellWeights_.size(), site_.file, site_.tbiWeightsLine)
        << "Grouper::getTBIWeights: Invalid group index: " << grpIdx << " - Should be < " << tbiCellWeights_.size();
    return tbiCellWeights_[grpIdx];
}

// The returned vector persists between calls and carries the TBI state from one inference step to
// the next.
std::vector<Real>& TemporalGroups::cellOutputs(UInt tbiIdx, UInt grpIdx) {
    if (tbiCellOutputs_.empty()) initTBI();
    HZM_CHECK(tbiIdx < tbiCellOutputs_.size(), site_.file, site_.tbiSetsLine)
        << "Grouper::getTBICellOutputs: Invalid TBI index: " << tbiIdx << " - Should be < " << tbiCellOutputs_.size();
    HZM_CHECK(grpIdx < tbiCellOutputs_[tbiIdx].size(), site_.file, site_.tbiCellOutputsLine)
        << "Grouper::getTBICellOutputs: Invalid group index: " << grpIdx << " - Should be < "
        << tbiCellOutputs_[tbiIdx].size();
    return tbiCellOutputs_[tbiIdx][grpIdx];
}

// With no windows counted, the stored states are returned as they are. Otherwise each state is
// mapped to its coincidence, and the set drops members that map to the same coincidence.
TemporalGroups::Groups TemporalGroups::getGroups() const {
    if (tam_.getWindowCount() == 0) return groups_;
    Groups out(groups_.size());
    for (size_t g = 0; g < groups_.size(); ++g)
        for (Group::const_iterator m = groups_[g].begin(); m != groups_[g].end(); ++m)
            out[g].insert(tam_.stateToCoincidence(*m));
    return out;
}

// Text layout: the group count on its own line, then one line per group giving its size followed
// by its members.
void TemporalGroups::writeGroupList(std::ostream& out, const Groups& groups) {
    out << groups.size() << "\n" << std::flush;
    for (size_t g = 0; g < groups.size(); ++g) {
        out << groups[g].size() << " ";
        for (Group::const_iterator m = groups[g].begin(); m != groups[g].end(); ++m)
            out << *m << " ";
        out << "\n" << std::flush;
    }
}

std::deque<UInt> TemporalGroups::getHistory() const {
    return tam_.getHistoryCoincidences();
}

// For example, a matrix with 6 columns and a member whose coincidence is 7 gives a span of 8.
UInt TemporalGroups::inputSpan() const {
    UInt span = groupMatrix_.nRows() > 0 ? groupMatrix_.nCols() : 0;
    for (size_t g = 0; g < groups_.size(); ++g)
        for (Group::const_iterator m = groups_[g].begin(); m != groups_[g].end(); ++m) {
            const UInt c = tam_.stateToCoincidence(*m);
            if (c + 1 > span) span = c + 1;
        }
    return span;
}

// mode_ may be any UInt, since setMode and the reader accept any value, so modes other than 0 to 2
// return false.
bool TemporalGroups::inferGroups(const Real* x, const Real* xEnd, UInt tbiIdx, Real* y) {
    switch (mode_) {
    case maxProp:
    case sumProp: {
        const UInt nx = UInt(xEnd - x);
        // With split states, the matrix columns are states, and stateInputs widens x to one value
        // per column. Without them, x is read directly and must cover every column.
        if (!tam_.getS2C().empty() && groupMatrix_.nRows() > 0) {
            x = stateInputs(x, nx);
        } else {
            HZM_CHECK(groupMatrix_.nRows() == 0 || groupMatrix_.nCols() <= nx, site_.file, site_.tbiSetsLine)
                << "Grouper::infer: Input has " << nx << " elements - Should have at least " << groupMatrix_.nCols();
        }
        if (mode_ == maxProp)
            groupMatrix_.maxOfVectorOverRow(x, y);
        else
            groupMatrix_.multiplyVector(x, y);
        return true;
    }
    case tbi:
        inferTBI(x, xEnd, tbiIdx, y);
        return true;
    default:
        return false;
    }
}

// Rebuilds the state-to-coincidence table only when the column count, the TAM rows or the
// split-state count differ from stateMapKey_. stateSpan_ counts only columns that hold stored
// entries, so, for example, stored columns mapping to coincidences 1 and 3 require at least 4
// inputs.
const Real* TemporalGroups::stateInputs(const Real* x, UInt nx) {
    const UInt nc = groupMatrix_.nCols();
    const UInt key[3] = {nc, tam_.nRows(), UInt(tam_.getS2C().size())};
    if (!std::equal(key, key + 3, stateMapKey_)) {
        std::copy(key, key + 3, stateMapKey_);
        stateCoincidence_.resize(nc);
        for (UInt s = 0; s < nc; ++s)
            stateCoincidence_[s] = tam_.stateToCoincidence(s);
        stateSpan_ = 0;
        for (UInt g = 0; g < groupMatrix_.nRows(); ++g) {
            const UInt* cols = groupMatrix_.colsOfRow(g);
            for (UInt k = 0; k < groupMatrix_.nNonZerosOnRow(g); ++k)
                stateSpan_ = std::max(stateSpan_, stateCoincidence_[cols[k]] + 1);
        }
    }
    HZM_CHECK(stateSpan_ <= nx, site_.file, site_.tbiSetsLine)
        << "Grouper::infer: Input has " << nx << " elements - Should have at least " << stateSpan_;
    stateInput_.resize(nc);
    for (UInt s = 0; s < nc; ++s)
        stateInput_[s] = stateCoincidence_[s] < nx ? x[stateCoincidence_[s]] : Real(0);
    // The pointer stays valid only until the next stateInputs call resizes stateInput_.
    return stateInput_.data();
}

void TemporalGroups::inferTBI(const Real* x, const Real* xEnd, UInt tbiIdx, Real* y) {
    if (tbiCellWeights_.empty()) initTBI();
    HZM_CHECK(tbiIdx < tbiCellOutputs_.size(), site_.file, site_.tbiSetsLine)
        << "Grouper::infer: Invalid TBI index: " << tbiIdx << " - Should be < " << tbiCellOutputs_.size();

    std::vector<std::vector<Real>>& cellSet = tbiCellOutputs_[tbiIdx];
    const UInt nx = UInt(xEnd - x);
    const size_t nGroups = groups_.size();
    // Without split states every state is its own coincidence.
    const bool statesAreCoincidences = tam_.getS2C().empty();
    for (size_t g = 0; g < nGroups; ++g) {
        const hzm::SparseMatrix<Real>& W = tbiCellWeights_[g];
        std::vector<Real>& cells = cellSet[g];
        const UInt nr = W.nRows();
        // Grows the scratch vector when a group's weight matrix has more rows than initTBI sized
        // it for.
        if (tbiScratch_.size() < nr) tbiScratch_.resize(nr);
        // Every row product uses the previous cell outputs, so all are taken before any changes.
        for (UInt i = 0; i < nr; ++i)
            tbiScratch_[i] = W.rowDotVector(i, cells.data());
        // best starts at 0, so y[g] is never negative, even if every cell is.
        Real best = 0;
        size_t k = 0;
        for (Group::const_iterator m = groups_[g].begin(); m != groups_[g].end(); ++m, ++k) {
            const UInt c = statesAreCoincidences ? *m : tam_.stateToCoincidence(*m);
            const Real xc = c < nx ? x[c] : Real(0);
            // Members past the weight matrix's rows get no recurrent term, only the 0.1 floor.
            const Real s = k < nr ? tbiScratch_[k] : Real(0);
            const Real v = (s + Real(0.1)) * xc;
            cells[k] = v;
            if (v > best) best = v;
        }
        y[g] = best;
    }

    // The largest input value (this local M shadows the namespace bound) is passed to
    // hzm::normalize as the scale for y. Rescaling is skipped when that value is not positive or x
    // is empty.
    if (rescaleTBI_ && x != xEnd) {
        const Real* top = x;
        for (const Real* p = x + 1; p < xEnd; ++p)
            if (*p > *top) top = p;
        const Real M = *top;
        if (M > 0) hzm::normalize(y, y + nGroups, std::numeric_limits<Real>::max(), M);
    }
}

// Any failed extraction, whether from a missing token or a non-number, is reported at
// readTruncatedLine.
void TemporalGroups::checkRead(std::istream& inStream) const {
    HZM_CHECK(!inStream.fail(), site_.file, site_.readTruncatedLine)
        << kReadState << "- Unexpected end of data or invalid number";
}

// Writes the booleans as 1 or 0. The group matrix is written as its column count and then CSR, or
// as a single 0 when it has no rows, which readGroupMatrix takes to mean no matrix follows.
void TemporalGroups::writeCommonState(std::ostream& outStream, const char* tag) const {
    HZM_CHECK(outStream.good(), site_.file, site_.saveBadStreamLine)
        << "Grouper::saveState(): "
        << "- Bad stream";
    outStream << tag << " " << mode_ << " " << (symmetricTime_ ? "1" : "0") << " " << topNeighbors_ << " "
              << maxNGroups_ << " " << maxGroupSize_ << " " << (overlappingGroups_ ? 1 : 0) << " ";
    tam_.saveState(outStream);
    outStream << groups_.size() << " ";
    for (size_t g = 0; g < groups_.size(); ++g) {
        outStream << groups_[g].size() << " ";
        for (Group::const_iterator m = groups_[g].begin(); m != groups_[g].end(); ++m)
            outStream << *m << " ";
    }
    if (groupMatrix_.nRows() > 0) {
        outStream << groupMatrix_.nCols() << " ";
        groupMatrix_.toCSR(outStream);
    } else {
        outStream << "0 ";
    }
    outStream << nTBIs_ << " ";
    outStream << " " << largeGroupPenalty_ << " ";
    outStream << merges_.size() << " ";
    for (size_t i = 0; i < merges_.size(); ++i)
        outStream << merges_[i].first << " " << merges_[i].second << " ";
}

// Each section assigns its fields as soon as they are read and checked, so a later failing check
// leaves the earlier sections already replaced.
int TemporalGroups::readCommonState(std::istream& inStream, int maxVersion) {
    HZM_CHECK(inStream.good(), site_.file, site_.readBadStreamLine) << kReadState << "- Bad stream";
    stateMapKey_[0] = kNoStateMap;
    const int version = readTag(inStream, maxVersion);
    readModeAndMemory(inStream, version);
    readGroupingLimits(inStream, version);
    readTam(inStream, version);
    readGroups(inStream);
    readGroupMatrix(inStream);
    readTBISets(inStream, version);
    readMerges(inStream, version);
    return version;
}

// "Grouper" means version 10, and "GrouperN" means N for N from 13 to maxVersion. For example,
// with maxVersion 17, "Grouper16" gives 16, while "Grouper11" and "Grouper18" leave 0 and throw.
int TemporalGroups::readTag(std::istream& inStream, int maxVersion) {
    std::string tag;
    inStream >> tag;
    int version = 0;
    if (tag == "Grouper") {
        version = 10;
    } else {
        for (int v = 13; v <= maxVersion; ++v)
            if (tag == "Grouper" + std::to_string(v)) version = v;
    }
    if (version == 0)
        HZM_THROW(site_.file, site_.readWrongTagLine)
            << kReadState << "- Wrong class data format, expected data for Grouper";
    return version;
}

void TemporalGroups::readModeAndMemory(std::istream& inStream, int version) {
    UInt mode = 0, symmetric = 0;
    inStream >> mode >> symmetric;
    checkRead(inStream);
    mode_ = mode;
    // Only the value 1 turns the flag on; any other number turns it off.
    symmetricTime_ = symmetric == 1;
    if (version < 15) {
        UInt tm = 0;
        inStream >> tm;
        checkRead(inStream);
        tam_.setTransitionMemory(tm);
    }
}

void TemporalGroups::readGroupingLimits(std::istream& inStream, int version) {
    const char* file = site_.file;
    UInt tn = 0, mng = 0, mgs = 0, overlap = 0;
    inStream >> tn >> mng >> mgs;
    // Texts older than version 13 have no overlap field, so overlap stays 0 and overlapping is
    // turned off.
    if (version >= 13) inStream >> overlap;
    checkRead(inStream);
    HZM_CHECK(tn > 0 && tn < M, file, site_.readTopNeighborsLine)
        << kReadState << "Invalid top neighbors: " << tn << " - Top neighbors should be > 0 and < " << M;
    HZM_CHECK(mng > 0 && mng < M, file, site_.readMaxNGroupsLine)
        << kReadState << "Invalid max number of groups_: " << mng << " - Max number of groups_ should be > 0 and < "
        << M;
    HZM_CHECK(mgs > 0 && mgs < M, file, site_.readMaxGroupSizeLine)
        << kReadState << "Invalid max group size: " << mgs << " - Max group size should be > 0 and < " << M;
    topNeighbors_ = tn;
    maxNGroups_ = mng;
    maxGroupSize_ = mgs;
    overlappingGroups_ = overlap != 0;
}

void TemporalGroups::readTam(std::istream& inStream, int version) {
    if (version >= 15)
        tam_.readState(inStream);
    else
        readInlineTam(inStream);
    checkRead(inStream);
    // Inference and grouping index the TAM by state on both axes, so a non-square TAM is refused.
    HZM_CHECK(tam_.nRows() == tam_.nCols(), site_.file, site_.readGroupMatrixLine)
        << kReadState << "Invalid TAM shape: " << tam_.nRows() << " x " << tam_.nCols() << " - Should be square";
}

// Reads the history states first and the count matrix after them. The states can only be checked
// once the matrix is read, because its row count is their bound. The history then becomes history
// 0, and one history is created if the TAM has none.
void TemporalGroups::readInlineTam(std::istream& inStream) {
    const char* file = site_.file;
    UInt hs = 0;
    inStream >> hs;
    checkRead(inStream);
    HZM_CHECK(hs >= 0 && hs < M, file, site_.readHistorySizeLine)
        << kReadState << "Invalid history size: " << hs << " - History size should be > 0 and < " << M;
    std::deque<UInt> history;
    for (UInt i = 0; i < hs; ++i) {
        UInt state = 0;
        inStream >> state;
        checkRead(inStream);
        history.push_back(state);
    }
    tam_.fromCSR(inStream);
    checkRead(inStream);
    for (size_t i = 0; i < history.size(); ++i)
        HZM_CHECK(history[i] < tam_.nRows(), file, site_.readHistoryStateLine)
            << kReadState << "Invalid value for history: " << history[i]
            << " - History values should be less than tam size: " << tam_.nRows();
    if (tam_.nHistories() == 0) tam_.setNHistories(1);
    tam_.getHistory(0) = history;
}

// Members are bounded by the TAM's columns, so readTam must come first. Zero groups are accepted.
// Repeated members collapse in the set, so a group can end up smaller than its written size.
void TemporalGroups::readGroups(std::istream& inStream) {
    const char* file = site_.file;
    UInt nGroups = 0;
    inStream >> nGroups;
    checkRead(inStream);
    HZM_CHECK(nGroups >= 0 && nGroups < M, file, site_.readNGroupsLine)
        << kReadState << "Invalid number of groups_: " << nGroups << " - Number of groups_ should be > 0 and < " << M;
    groups_.clear();
    for (UInt g = 0; g < nGroups; ++g) {
        UInt groupSize = 0;
        inStream >> groupSize;
        checkRead(inStream);
        HZM_CHECK(groupSize > 0 && groupSize < M, file, site_.readGroupSizeLine)
            << kReadState << "Invalid group size: " << groupSize << " - Group size should be > 0 and < " << M;
        Group group;
        for (UInt k = 0; k < groupSize; ++k) {
            UInt e = 0;
            inStream >> e;
            checkRead(inStream);
            HZM_CHECK(e >= 0 && e < size_type(tam_.nCols()), file, site_.readMemberLine)
                << kReadState << "Invalid grouper member: " << e << " - All group members should be >= 0 and < "
                << tam_.nCols();
            group.insert(e);
        }
        groups_.push_back(group);
    }
}

// A matrix that is read must have one row per group; its columns are not checked against the TAM
// here.
void TemporalGroups::readGroupMatrix(std::istream& inStream) {
    UInt gmCols = 0;
    inStream >> gmCols;
    checkRead(inStream);
    if (gmCols == 0) return;
    groupMatrix_.fromCSR(inStream, false);
    checkRead(inStream);
    HZM_CHECK(groupMatrix_.nRows() == groups_.size(), site_.file, site_.readGroupMatrixLine)
        << kReadState << "Invalid group matrix: " << groupMatrix_.nRows()
        << " rows - Should have one row per group: " << groups_.size();
}

// Before version 14, the TBI data and nTBIs_ are left as they were. Versions 14 to 16 reset the
// count to 1. From version 17 the count is read, and it is checked against kMaxTBISets only when
// initTBI runs.
void TemporalGroups::readTBISets(std::istream& inStream, int version) {
    if (version < 14) return;
    clearTBI();
    nTBIs_ = 1;
    if (version >= 17) {
        inStream >> nTBIs_;
        checkRead(inStream);
    }
}

// Before version 16, the penalty and the merge list keep their current values. Otherwise the list
// is replaced, and each index must be below the TAM's row count.
void TemporalGroups::readMerges(std::istream& inStream, int version) {
    if (version < 16) return;
    const char* file = site_.file;
    Real lgp = 0;
    UInt nMerges = 0;
    inStream >> lgp >> nMerges;
    checkRead(inStream);
    largeGroupPenalty_ = lgp;
    merges_.clear();
    for (UInt i = 0; i < nMerges; ++i) {
        Merge amerge;
        inStream >> amerge.first >> amerge.second;
        checkRead(inStream);
        HZM_CHECK(0 <= amerge.first && amerge.first <= tam_.nRows(), file, site_.readMergeFirstLine)
            << kReadState << "Invalid merge index: " << amerge.first
            << " - Should be >= 0 and < n coincidences: " << tam_.nRows();
        // The replay indexes one group per row: an index equal to the row count is one past them.
        HZM_CHECK(amerge.first < tam_.nRows(), file, site_.readMergeFirstBelowLine)
            << kReadState << "Invalid merge index: " << amerge.first
            << " - Should be >= 0 and < n coincidences: " << tam_.nRows();
        HZM_CHECK(0 <= amerge.second && amerge.second <= tam_.nRows(), file, site_.readMergeSecondLine)
            << kReadState << "Invalid merge index: " << amerge.second
            << " - Should be >= 0 and < n coincidences: " << tam_.nRows();
        HZM_CHECK(amerge.second < tam_.nRows(), file, site_.readMergeSecondBelowLine)
            << kReadState << "Invalid merge index: " << amerge.second
            << " - Should be >= 0 and < n coincidences: " << tam_.nRows();
        merges_.push_back(amerge);
    }
}

} // namespace hzm
