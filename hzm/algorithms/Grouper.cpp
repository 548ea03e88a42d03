/*
 * Groups the states of a transition matrix (the TAM) into temporal groups by agglomerative
 * clustering, and also infers, samples and predicts with those groups and saves and reads their
 * state. AHCGroup adds the TAM to its transpose and lets a Clustering merge two clusters per
 * round, recording each merge as a (kept, absorbed) pair in merges_. groups_from_merges_ then
 * replays just enough of those merges to leave the requested number of groups, builds their matrix
 * and commits them. Regrouping and the sampling and prediction calls share tam_, merges_, groups_
 * and the TBI cell weights, which are built on first use when they are empty.
 */
#include "hzm/algorithms/Grouper.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <utility>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

namespace {

const char* const kFile = "Grouper";
const char* const kTopDownFile = "Grouper_t";

// The file tag and the codes that the shared base reports with its checks; each code is named by
// the comment beside it.
const TemporalGroupsSite kSite = {
    kFile,
    243,  // getTBIWeights
    258,  // getTBICellOutputs
    265,  // TBI sets / inference input
    1015, // saveState
    1079, // readState: bad stream
    1105, // wrong tag
    1135, // top neighbors
    1140, // max number of groups
    1145, // max group size
    1165, // history size
    1191, // number of groups
    1202, // group size
    1213, // member
    1267, // merge first
    1270, // merge second
    1083, // truncated text
    1226, // group matrix / TAM shape
    1171, // inline history state
    1268, // merge first equal to the row count
    1271, // merge second equal to the row count
};

// Marks no row, column, cluster or group in the work arrays. It is the largest UInt value, above
// any index they take.
const UInt kNone = 0xFFFFFFFFu;

// A draw in [0, 1): rand() gives 0..RAND_MAX, and dividing by RAND_MAX + 1 keeps even the largest
// draw below 1.
double standardUniform() {
    return double(std::rand()) / (double(RAND_MAX) + 1.0);
}

// Work data of one agglomerative clustering: S, the similarities (TAM + transpose) of the
// clusters; R, the pair scores; h, S's row sums; the cluster sizes. S and R stay symmetric,
// so the rows holding a column are the columns of that row.
class Clustering {
public:
    // S and R start as copies of T, and R's zeroed diagonal keeps a cluster from scoring against
    // itself. Every row with entries starts as a cluster of size 1; empty rows keep size 0 and
    // never enter bySize_. leaves_ becomes the smallest power of two not below n_ (n_ = 5 gives
    // 8), so tree_ holds a full tournament.
    Clustering(const SparseMatrix<UInt>& T, Real penalty)
        : S(T), R(T), penalty_(penalty), scale_(1), n_(T.nRows()), h_(n_, Real(0)), size_(n_, 0), bestValue_(n_, 0),
          bestCol_(n_, kNone), dirty_(n_, 1), allDirty_(true), leaves_(1), queued_(n_, 0) {
        while (leaves_ < n_)
            leaves_ *= 2;
        tree_.assign(2 * leaves_, kNone);
        R.zeroDiagonal();
        for (UInt i = 0; i < n_; ++i) {
            h_[i] = S.rowSum(i);
            if (S.nNonZerosOnRow(i) > 0) {
                size_[i] = 1;
                bySize_.insert(std::make_pair(UInt(1), i));
            }
        }
    }

    UInt nClusters() const { return UInt(bySize_.size()); }
    bool hasEntries(UInt i) const { return S.nNonZerosOnRow(i) > 0; }

    // Scores of cluster i against every cluster it is linked to.
    void updateScores(UInt i) {
        // A cluster whose row sum is 0, or not a number, gets no scores.
        if (!(h_[i] > 0)) return;
        const UInt len = S.nNonZerosOnRow(i);
        const UInt* cols = S.colsOfRow(i);
        const Real* vals = S.valuesOfRow(i);
        for (UInt k = 0; k < len; ++k) {
            const UInt a = cols[k];
            if (a == i || !(h_[a] > 0)) continue;
            // score = S(i, a) / (h_a + h_i) / (size_i + size_a)^penalty x scale_. For example S(i,
            // a) = 4, sums 6 and 10, sizes 1 and 1 and penalty 1 give 0.25 / 2 = 0.125 x scale_.
            const Real sum = h_[a] + h_[i];
            const Real q = vals[k] / sum;
            const Real p = Real(std::pow(double(size_[i] + size_[a]), double(penalty_)));
            Real score = q / p;
            score = score * scale_;
            // A large penalty can take the score to 0, whose reciprocal is no factor at all.
            if (!std::isfinite(score)) score = 0;
            // A positive score of 1e-6 or less raises every score in R, and scale_, by f = ceil(1
            // / score), but only when neither scale_ nor the largest score overflows. One factor
            // for all keeps their order, and allDirty_ makes bestPair rescan every row. A score of
            // 2e-7 gives f = 5,000,000 and becomes 1.
            if (score <= Real(1e-6) && score > 0) {
                const Real inv = Real(1) / score;
                const Real f = std::ceil(inv);
                const Real newScale = scale_ * f;
                if (std::isfinite(f) && std::isfinite(newScale) && std::isfinite(largestScore() * f)) {
                    R.multiplyByScalar(f);
                    allDirty_ = true;
                    scale_ = newScale;
                    score = score * f;
                }
            }
            // Written both ways so that R stays symmetric.
            setScore(a, i, score);
            setScore(i, a, score);
        }
    }

    // The first largest score in row-major order; false when there is none or it is 0. Each
    // row keeps its first largest score, and a tournament over the rows keeps the first row
    // holding the largest of those.
    bool bestPair(UInt& c, UInt& d) {
        // After a rescale, and on the first call, every row's best is recomputed and the tree is
        // rebuilt from the leaves. Otherwise only the rows that touch queued are refreshed, and
        // their paths to the root are replayed.
        if (allDirty_) {
            for (UInt i = 0; i < n_; ++i)
                refreshRow(i);
            for (UInt i = 0; i < n_; ++i)
                tree_[leaves_ + i] = bestCol_[i] != kNone ? i : kNone;
            // Node t keeps the better of its children 2t and 2t + 1, so tree_[1] ends with the
            // winning row.
            for (UInt t = leaves_; t-- > 1;)
                tree_[t] = better(tree_[2 * t], tree_[2 * t + 1]);
            allDirty_ = false;
        } else {
            for (size_t k = 0; k < touched_.size(); ++k) {
                const UInt r = touched_[k];
                if (dirty_[r]) refreshRow(r);
                UInt t = leaves_ + r;
                tree_[t] = bestCol_[r] != kNone ? r : kNone;
                for (t /= 2; t >= 1; t /= 2)
                    tree_[t] = better(tree_[2 * t], tree_[2 * t + 1]);
            }
        }
        for (size_t k = 0; k < touched_.size(); ++k)
            queued_[touched_[k]] = 0;
        touched_.clear();
        const UInt row = tree_[1];
        if (row == kNone) return false;
        c = row;
        d = bestCol_[row];
        // A winning score of exactly 0 returns false, and the caller then merges the two smallest
        // clusters instead.
        return bestValue_[row] != 0;
    }

    // The smallest cluster, then the smallest of the others (index order among equal sizes).
    void smallestPair(UInt& c, UInt& d) const {
        // Takes the first two entries of bySize_, so it needs at least two clusters.
        std::set<std::pair<UInt, UInt>>::const_iterator it = bySize_.begin();
        c = it->second;
        d = (++it)->second;
    }

    void merge(UInt c, UInt d) {
        // Folds d into c. bySize_ is keyed by size, so both entries are erased before the size
        // changes and c goes back in with its new size.
        bySize_.erase(std::make_pair(size_[c], c));
        bySize_.erase(std::make_pair(size_[d], d));
        size_[c] += size_[d];
        size_[d] = 0;
        bySize_.insert(std::make_pair(size_[c], c));

        // Rows holding column d: those row d lists, and c once row d is added to it.
        rows_.assign(S.colsOfRow(d), S.colsOfRow(d) + S.nNonZerosOnRow(d));
        if (!std::binary_search(rows_.begin(), rows_.end(), c)) rows_.push_back(c);
        // Row d is added to row c, then the loop adds column d into column c for every row holding
        // d, so S stays symmetric.
        S.addRowToRow(d, c);
        for (size_t k = 0; k < rows_.size(); ++k) {
            const UInt i = rows_[k];
            const std::ptrdiff_t pa = S.positionInRow(i, d);
            if (pa < 0) continue;
            const Real va = S.valuesOfRow(i)[pa];
            S.setNonZero(i, c, S.get(i, c) + va);
        }
        // Set directly: with S symmetric, the entries added above come to S(c, c) + S(c, d) + S(d,
        // d). A result within 1e-6 of zero is erased rather than stored.
        const Real v = S.get(c, c) - S.get(c, d) + S.get(d, d);
        if (std::fabs(v) <= Real(1e-6)) {
            const std::ptrdiff_t p = S.positionInRow(c, c);
            if (p >= 0) S.eraseNonZero(c, UInt(p));
        } else {
            S.setNonZero(c, c, v);
        }
        // Row and column d leave S, and h_[d] = 0 makes updateScores skip d from here on.
        clearRow(S, d);
        for (size_t k = 0; k < rows_.size(); ++k)
            eraseEntry(S, rows_[k], d);

        h_[c] = S.rowSum(c);
        h_[d] = 0;
        // Rescores c with its new size and sum, including the rows it gained from d.
        updateScores(c);

        // R's row and column d are dropped. d is queued for a rescan that finds nothing, which
        // takes it out of the tournament, and so is every row whose best column was d.
        rows_.assign(R.colsOfRow(d), R.colsOfRow(d) + R.nNonZerosOnRow(d));
        clearRow(R, d);
        touch(d, true);
        for (size_t k = 0; k < rows_.size(); ++k) {
            const UInt r = rows_[k];
            eraseEntry(R, r, d);
            if (bestCol_[r] == d) touch(r, true);
        }
    }

    SparseMatrix<Real> S;
    SparseMatrix<Real> R;

private:
    static void clearRow(SparseMatrix<Real>& m, UInt i) {
        while (m.nNonZerosOnRow(i) > 0)
            m.eraseNonZero(i, m.nNonZerosOnRow(i) - 1);
    }
    static void eraseEntry(SparseMatrix<Real>& m, UInt i, UInt j) {
        const std::ptrdiff_t p = m.positionInRow(i, j);
        if (p >= 0) m.eraseNonZero(i, UInt(p));
    }

    // Scans all of R, so that a rescale factor is applied only when it cannot overflow the largest
    // stored score.
    Real largestScore() const {
        Real m = 0;
        for (UInt i = 0; i < n_; ++i) {
            const Real* v = R.valuesOfRow(i);
            for (UInt k = 0; k < R.nNonZerosOnRow(i); ++k)
                if (v[k] > m) m = v[k];
        }
        return m;
    }

    // Sets R(r, col) and keeps row r's first largest score current where that is cheap.
    void setScore(UInt r, UInt col, Real v) {
        R.set(r, col, v);
        if (allDirty_ || dirty_[r]) return;
        const bool stored = !SparseMatrix<Real>::nearlyZero(v);
        if (bestCol_[r] == col) {
            if (stored && v >= bestValue_[r])
                bestValue_[r] = v;
            else
                dirty_[r] = 1;
            touch(r, false);
        } else if (stored && (bestCol_[r] == kNone || v > bestValue_[r] || (v == bestValue_[r] && col < bestCol_[r]))) {
            bestValue_[r] = v;
            bestCol_[r] = col;
            touch(r, false);
        }
    }

    // Queues each row at most once between bestPair calls; bestPair clears queued_.
    void touch(UInt r, bool recompute) {
        if (recompute) dirty_[r] = 1;
        if (!queued_[r]) {
            queued_[r] = 1;
            touched_.push_back(r);
        }
    }

    // Of two rows (kNone: none), the one with the larger first largest score; the lower on a tie.
    UInt better(UInt a, UInt b) const {
        if (a == kNone) return b;
        if (b == kNone) return a;
        if (bestValue_[b] > bestValue_[a]) return b;
        if (bestValue_[a] > bestValue_[b]) return a;
        return a < b ? a : b;
    }

    // Columns come in row order and only a strictly larger value replaces the best, so ties go to
    // the lowest column. A row without entries ends with kNone.
    void refreshRow(UInt i) {
        dirty_[i] = 0;
        bestCol_[i] = kNone;
        const UInt len = R.nNonZerosOnRow(i);
        const UInt* cols = R.colsOfRow(i);
        const Real* vals = R.valuesOfRow(i);
        for (UInt k = 0; k < len; ++k) {
            if (bestCol_[i] == kNone || vals[k] > bestValue_[i]) {
                bestValue_[i] = vals[k];
                bestCol_[i] = cols[k];
            }
        }
    }

    Real penalty_;
    Real scale_;
    UInt n_;
    std::vector<Real> h_;
    std::vector<UInt> size_;
    std::set<std::pair<UInt, UInt>> bySize_; // (size, cluster) of the non-empty clusters
    std::vector<Real> bestValue_;
    std::vector<UInt> bestCol_;
    std::vector<char> dirty_;
    bool allDirty_;
    UInt leaves_;
    std::vector<UInt> tree_; // tree_[1] the best row; leaves from leaves_
    std::vector<UInt> touched_;
    std::vector<char> queued_;
    std::vector<UInt> rows_;
};

// Path halving: each step links x to its grandparent. With parent = [0, 0, 1, 2], findRoot(3) sets
// parent[3] = 1 and then parent[1] = 0, and returns 0.
UInt findRoot(std::vector<UInt>& parent, UInt x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

} // namespace

Grouper::Grouper(bool handleSelfTransitions, UInt transitionMemory, Real largeGroupPenalty, UInt mode, UInt windowCount,
                 UInt windowLength, int32_t maxPerStage, UInt maxCoincidenceSplitsPerRound, UInt segmentSize,
                 bool rescaleTBI, double modelComplexity)
    : TemporalGroups(kSite, mode, false, 1, 1, 1, false, rescaleTBI, largeGroupPenalty), segmentSize_(segmentSize),
      uniform_(standardUniform) {
    tam_ = hzm::TAM(transitionMemory, windowCount, Real(modelComplexity), windowLength, maxPerStage,
                    maxCoincidenceSplitsPerRound, handleSelfTransitions);
}

// Builds with fixed base settings, then takes its state from the stream through readState.
Grouper::Grouper(std::istream& inStream)
    : TemporalGroups(kSite, 1, false, 1, 1, 9999, false, true, Real(0)), segmentSize_(1), uniform_(standardUniform) {
    readState(inStream);
}

Grouper::~Grouper() {}

// Accepts the digit or the name of each mode; "tbi" gives 2, and any other text throws
// invalid_argument.
UInt Grouper::parseMode(const std::string& text) {
    if (text == "0") return 0;
    if (text == "1") return 1;
    if (text == "2") return 2;
    if (text == "3") return 3;
    if (text == "maxProp") return 0;
    if (text == "sumProp") return 1;
    if (text == "tbi") return 2;
    if (text == "hardcoded") return 3;
    throw std::invalid_argument("'" + text + "' is not a valid Grouper mode.");
}

std::string Grouper::modeToString(UInt mode) {
    switch (mode) {
    case maxProp:
        return "maxProp";
    case sumProp:
        return "sumProp";
    case tbi:
        return "tbi";
    case hardcoded:
        return "hardcoded";
    default:
        return "Unknown";
    }
}

void Grouper::setNTBIs(UInt n_tbis) {
    // The TAM keeps n_tbis histories, so 0 is refused before anything changes.
    HZM_CHECK(n_tbis > 0, kFile, 286) << "Grouper::setNTBIs: Invaild value for number of tbis: " << n_tbis;
    nTBIs_ = n_tbis;
    tam_.setNHistories(n_tbis);
}

void Grouper::setTransitionMemory(UInt hms) {
    HZM_CHECK(hms > 0, kFile, 361)
        << "Grouper::setTransitionMemory: "
        << "Invalid transition memory size: " << hms << " - Expecting value > 0";
    tam_.setTransitionMemory(hms);
}

std::unique_ptr<Grouper> Grouper::clone() const {
    return std::unique_ptr<Grouper>(new Grouper(*this));
}

void Grouper::setAHCLargeGroupPenalty(Real lgp) {
    HZM_CHECK(lgp > 0, kFile, 453)
        << "Grouper::setAHCLargeGroupPenalty: "
        << "Invalid large group penalty: " << lgp << " - Should be > 0";
    // Regroups at once with the current group count when the TAM has rows. If that throws, the old
    // penalty is restored and the exception rethrown, so the penalty matches the groups in place.
    const Real kept = largeGroupPenalty_;
    largeGroupPenalty_ = lgp;
    // A regrouping that is refused leaves the penalty as it was, with the groups.
    try {
        if (tam_.nRows() >= 1) AHCGroup(getNGroups());
    } catch (...) {
        largeGroupPenalty_ = kept;
        throw;
    }
}

void Grouper::AHCGroup(UInt nGroups) {
    HZM_CHECK(tam_.nNonZeroRows() > 0, kFile, 519) << "Grouper::AHCGroup: No coincidence learnt yet";

    // T is the TAM plus its transpose, so a link counts in both directions.
    hzm::SparseMatrix<UInt> T(0, 0);
    tam_.plusTransposeCopy(T);
    std::vector<Merge> merges;
    {
        // Scoped so that the clustering's S and R are freed before the groups are built.
        Clustering work(T, largeGroupPenalty_);
        const UInt n = T.nRows();
        for (UInt i = 0; i < n; ++i)
            if (work.hasEntries(i)) work.updateScores(i);

        const UInt k = work.nClusters();
        merges.reserve(k > 0 ? k - 1 : 0);
        // k starting clusters take k - 1 rounds (5 states with entries give 4 merges). Each round
        // merges the best-scoring pair or, when no positive score is left, the two smallest
        // clusters.
        for (UInt round = 1; round < k; ++round) {
            UInt c = 0, d = 0;
            if (!work.bestPair(c, d)) work.smallestPair(c, d);
            merges.push_back(std::make_pair(c, d));
            work.merge(c, d);
        }
    }
    // The groups are read off the new merges; when they cannot be, the old merges and groups stay.
    merges_.swap(merges);
    try {
        groups_from_merges_(nGroups);
    } catch (...) {
        merges_.swap(merges);
        throw;
    }
}

void Grouper::groups_from_merges_(UInt nGroups) {
    HZM_CHECK(tam_.nNonZeroRows() > 0, kFile, 759) << "Grouper::groups_from_merges_: No coincidence learnt yet";
    HZM_CHECK(nGroups >= 1, kFile, 762)
        << "Grouper::groups_from_merges_: Invalid nGroups: " << nGroups << " - Should be at least 1";
    HZM_CHECK(nGroups <= merges_.size() + 1, kFile, 766)
        << "Grouper::groups_from_merges_: Invalid nGroups: " << nGroups
        << " - Should be less than number of coincidences learnt: " << tam_.nNonZeroRows();

    hzm::SparseMatrix<UInt> T(0, 0);
    tam_.plusTransposeCopy(T);
    const UInt n = T.nRows();
    // A merge list kept from before the TAM shrank could name clusters that no longer exist.
    for (size_t i = 0; i < merges_.size(); ++i)
        HZM_CHECK(merges_[i].first < n && merges_[i].second < n, kFile, 770)
            << "Grouper::groups_from_merges_: Invalid merge: (" << merges_[i].first << ", " << merges_[i].second
            << ") - Should be < " << n;

    // Cluster i holds the states of set cluster[i]; sets are joined as the merges are replayed.
    std::vector<UInt> parent(n), cluster(n, kNone);
    for (UInt i = 0; i < n; ++i) {
        parent[i] = i;
        if (T.nNonZerosOnRow(i) > 0) cluster[i] = i;
    }
    // Each merge removes one cluster, so replaying all but the last nGroups - 1 merges leaves
    // nGroups. For example 4 merges and nGroups 2 replay 3 merges.
    const size_t replay = merges_.size() + 1 - nGroups;
    for (size_t m = 0; m < replay; ++m) {
        const UInt first = merges_[m].first, second = merges_[m].second;
        // The absorbed cluster is already gone, so the merge has nothing to move.
        if (cluster[second] == kNone) continue;
        // A merge of a cluster with itself leaves its set without a cluster, so those states fall
        // into no group below.
        if (first == second) {
            cluster[second] = kNone;
        } else if (cluster[first] == kNone) {
            // The kept slot is empty: the absorbed cluster's set moves into it whole.
            cluster[first] = cluster[second];
            cluster[second] = kNone;
        } else {
            // Both slots hold sets: the sets are joined, and the kept slot names the joined root.
            const UInt a = findRoot(parent, cluster[first]);
            const UInt b = findRoot(parent, cluster[second]);
            parent[b] = a;
            cluster[first] = a;
            cluster[second] = kNone;
        }
    }

    // Built aside: the groups in place stand until the new ones are whole.
    Groups groups;
    // One group per remaining cluster, numbered in cluster order. States are then added in
    // ascending order, and a state whose root has no cluster joins no group.
    std::vector<UInt> groupOfRoot(n, kNone);
    for (UInt i = 0; i < n; ++i) {
        if (cluster[i] == kNone) continue;
        groupOfRoot[findRoot(parent, cluster[i])] = UInt(groups.size());
        groups.push_back(Group());
    }
    for (UInt i = 0; i < n; ++i) {
        if (T.nNonZerosOnRow(i) == 0) continue;
        const UInt g = groupOfRoot[findRoot(parent, i)];
        if (g != kNone) groups[g].insert(groups[g].end(), i);
    }

    // Each TAM row's total count weighs its state in the group matrix.
    std::vector<Real> weights(tam_.nRows(), Real(0));
    for (UInt i = 0; i < tam_.nRows(); ++i)
        weights[i] = Real(tam_.rowSum(i));
    hzm::SparseMatrix<Real> matrix(0, 0);
    buildGroupMatrix(groups, weights, matrix);
    commitGroups(groups, matrix);
}

void Grouper::infer(const Real* x, const Real* xEnd, UInt tbiIdx, Real* y, Real* yEnd) {
    const size_t room = size_t(yEnd - y);
    // Hardcoded: y[i] is the largest of x[i], x[i + s], x[i + 2s] and so on, never below 0. With s
    // = 2 and x = [0.1, 0.5, 0.7, 0.2], y = [0.7, 0.5]. At most min(s, room) values are written.
    if (mode_ == hardcoded) {
        const size_t s = segmentSize_, nx = size_t(xEnd - x);
        const size_t n = std::min(s, room);
        for (size_t i = 0; i < n; ++i) {
            Real best = 0;
            for (size_t j = i; j < nx; j += s)
                if (x[j] > best) best = x[j];
            y[i] = best;
        }
        return;
    }
    // The larger of the group count and the group matrix's row count; inferGroups writes that many
    // values.
    const size_t need = std::max<size_t>(getNGroups(), groupMatrix_.nRows());
    if (need <= room) {
        inferGroups(x, xEnd, tbiIdx, y);
        return;
    }
    // More groups than the output holds: only the ones that fit go out.
    inferScratch_.assign(need, Real(0));
    if (inferGroups(x, xEnd, tbiIdx, inferScratch_.data()))
        std::copy(inferScratch_.begin(), inferScratch_.begin() + std::ptrdiff_t(room), y);
}

void Grouper::topDown(const Real* td, const Real* tdEnd, const Real* bu, const Real* buEnd, Real* out,
                      Real* outEnd) const {
    HZM_CHECK(mode_ == hardcoded, kTopDownFile, 176)
        << "Attention top down inference works only with hardcoded temporal poolers";
    HZM_CHECK(segmentSize_ > 0, kTopDownFile, 180) << "Grouper::topDown: Invalid segment size: 0 - Should be > 0";
    // out[j] for j < s is the mean of td at position j over the whole segments. With s = 2 and td
    // = [1, 3, 3, 5], out = [2, 4]. Later positions repeat that pattern with period s.
    const size_t s = segmentSize_;
    const size_t nOut = size_t(outEnd - out), nBu = size_t(buEnd - bu);
    const size_t count = size_t(tdEnd - td) / s;
    const size_t head = std::min(s, nOut);
    for (size_t j = 0; j < head; ++j) {
        Real sum = 0;
        for (size_t i = 0; i < count; ++i)
            sum += td[j + i * s];
        // Fewer top-down values than one segment: no mean to take.
        out[j] = count > 0 ? sum / Real(count) : Real(0);
    }
    for (size_t k = s; k < nOut; ++k)
        out[k] = out[k % s];
    for (size_t k = 0; k < nOut; ++k) {
        const Real b = k < nBu ? bu[k] : Real(0);
        // Scaled by the bottom-up value, taken as 0 past its end; the 1e-6 keeps a zero bottom-up
        // value from wiping out the top-down one.
        out[k] = (b + Real(1e-6)) * out[k];
    }
}

// Divides by the largest value, so [2, 4] becomes [0.5, 1]. When that largest value lies within
// 1e-6 of 0, the values are left as they were.
void normalizeByMax(Real* begin, Real* end) {
    if (begin == end) return;
    Real M = *begin;
    for (const Real* p = begin + 1; p < end; ++p)
        if (*p > M) M = *p;
    if (M >= Real(-1e-6) && M <= Real(1e-6)) return;
    for (Real* p = begin; p < end; ++p)
        *p = *p / M;
}

hzm::TAM Grouper::getCollapsedTam() const {
    hzm::TAM collapsed;
    tam_.collapseStates(collapsed.counts());
    return collapsed;
}

// The first k whose cumulative sum reaches u x total, found in order: negative or
// non-finite weights make the sums unsorted, where a binary search has no defined answer.
UInt Grouper::weightedChoice(const Real* begin, const Real* end) const {
    const size_t n = size_t(end - begin);
    std::vector<double> cumulative(n);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) {
        sum += double(begin[k]);
        cumulative[k] = sum;
    }
    const double total = n > 0 ? cumulative[n - 1] : 0;
    // Weights [1, 0, 3] give cumulative sums [1, 1, 4]. A draw of 0.5 targets 2 and picks 2; a
    // draw of 0.2 targets 0.8 and picks 0. With a total of 0, index 0 is picked.
    const double target = uniform_() * total;
    size_t k = 0;
    while (k < n && !(cumulative[k] >= target))
        ++k;
    // Never one past the members, whatever the draw or the weights.
    return UInt(n == 0 ? 0 : std::min(k, n - 1));
}

void Grouper::checkSampleGroup(UInt grpIdx) {
    // Builds the TBI data on first use; the index must then be below the number of group weight
    // matrices.
    if (tbiCellWeights_.empty()) initTBI();
    HZM_CHECK(grpIdx < tbiCellWeights_.size(), kFile, 1330)
        << "Grouper::sampleFromGroup: Invalid group index: " << grpIdx << " - Should be < " << tbiCellWeights_.size();
}

void Grouper::sampleFromGroup(UInt grpIdx, UInt mode, const std::vector<Real>& initial, Steps& steps) {
    checkSampleGroup(grpIdx);
    HZM_CHECK(mode <= 2, kFile, 1333) << "Grouper::sampleFromGroup: Invalid mode: " << mode << " - Should be 0, 1 or 2";

    // The group's TBI weights without self-transitions, with each column normalised, so that one
    // multiplication carries a distribution one step forward.
    hzm::SparseMatrix<Real> M(tbiCellWeights_[grpIdx]);
    M.zeroDiagonal();
    M.normalizeColumns(Real(1));
    const UInt n = M.nCols();
    const std::vector<UInt> members(groups_[grpIdx].begin(), groups_[grpIdx].end());

    std::vector<Real> current(n, Real(0)), g(n, Real(0));
    // Given initial values are copied up to n, and positions they do not reach stay 0; without
    // them every position starts equal.
    if (!initial.empty()) {
        std::copy(initial.begin(), initial.begin() + std::ptrdiff_t(std::min<size_t>(n, initial.size())),
                  current.begin());
    } else {
        std::fill(current.begin(), current.end(), Real(1));
        hzm::normalize(current.begin(), current.end(), Real(1), Real(1));
    }

    for (size_t t = 0; t < steps.size(); ++t) {
        for (UInt i = 0; i < M.nRows() && i < n; ++i)
            g[i] = M.rowDotVector(i, current.data());
        // Mode 0 keeps the whole distribution. Modes 1 and 2 pick one position, the largest (the
        // lowest on ties) or a weighted draw, and the walk then goes on from that position alone.
        if (mode == 0) {
            steps[t] = g;
        } else {
            UInt p = 0;
            if (mode == 1) {
                for (UInt i = 1; i < n; ++i)
                    if (g[i] > g[p]) p = i;
            } else {
                p = weightedChoice(g.data(), g.data() + n);
            }
            // The member at position p, not the position itself, names the coincidence.
            steps[t].assign(1, p < members.size() ? Real(tam_.stateToCoincidence(members[p])) : Real(0));
            std::fill(g.begin(), g.end(), Real(0));
            if (p < n) g[p] = 1;
        }
        current.swap(g);
    }
}

void Grouper::predict(UInt tbiIdx, UInt mode, Steps& steps) {
    if (tbiCellWeights_.empty()) initTBI();
    HZM_CHECK(tbiIdx < tbiCellOutputs_.size(), kFile, 1380)
        << "Grouper::predict: Invalid TBI index: " << tbiIdx << " - Should be < " << tbiCellOutputs_.size();
    // Works on a copy, so the stored TBI outputs stay as they are. steps must already have its
    // length; each step vector is resized here.
    predictCells_ = tbiCellOutputs_[tbiIdx];
    const size_t nGroups = groups_.size();
    const UInt nCoinc = tam_.nCoincidences();

    for (size_t t = 0; t < steps.size(); ++t) {
        std::vector<Real>& step = steps[t];
        step.assign(mode == 1 ? nGroups : size_t(nCoinc), Real(0));
        for (size_t g = 0; g < nGroups; ++g) {
            const hzm::SparseMatrix<Real>& W = tbiCellWeights_[g];
            std::vector<Real>& cells = predictCells_[g];
            const UInt nr = W.nRows();
            if (tbiScratch_.size() < nr) tbiScratch_.resize(nr);
            for (UInt i = 0; i < nr; ++i)
                tbiScratch_[i] = W.rowDotVector(i, cells.data());
            for (size_t i = 0; i < cells.size(); ++i)
                cells[i] = (i < nr ? tbiScratch_[i] : Real(0)) + Real(0.1);
            // Mode 1 gives one value per group, its largest cell; otherwise each coincidence gets
            // the largest cell of any member that maps to it.
            if (mode == 1) {
                for (size_t i = 0; i < cells.size(); ++i)
                    step[g] = std::max(step[g], cells[i]);
            } else {
                size_t k = 0;
                for (Group::const_iterator m = groups_[g].begin(); m != groups_[g].end(); ++m, ++k) {
                    const UInt j = tam_.stateToCoincidence(*m);
                    // A coincidence learned above the split states maps to itself, past the count.
                    if (j >= step.size()) step.resize(size_t(j) + 1, Real(0));
                    step[j] = std::max(step[j], cells[k]);
                }
            }
        }
    }
}

UInt Grouper::predictStepValues(UInt mode) const {
    // The length of one predict step: the group count in mode 1, otherwise the coincidence count,
    // widened to cover every member's coincidence.
    if (mode == 1) return UInt(groups_.size());
    UInt n = tam_.nCoincidences();
    for (size_t g = 0; g < groups_.size(); ++g)
        for (Group::const_iterator m = groups_[g].begin(); m != groups_[g].end(); ++m)
            n = std::max(n, tam_.stateToCoincidence(*m) + 1);
    return n;
}

UInt64 Grouper::predictStepWork() {
    if (tbiCellWeights_.empty()) initTBI();
    // Counts one unit per group, plus each group's weight entries and three per member, matching
    // the loops of one predict step.
    UInt64 work = groups_.size();
    for (size_t g = 0; g < groups_.size(); ++g)
        work += UInt64(tbiCellWeights_[g].nNonZeros()) + 3 * UInt64(groups_[g].size());
    return work;
}

UInt64 Grouper::sampleStepWork(UInt grpIdx) {
    if (tbiCellWeights_.empty()) initTBI();
    // An index out of range counts as one unit.
    if (grpIdx >= tbiCellWeights_.size()) return 1;
    return UInt64(tbiCellWeights_[grpIdx].nNonZeros()) + 4 * UInt64(tbiCellWeights_[grpIdx].nCols()) + 1;
}

void Grouper::saveState(std::ostream& outStream) const {
    // Common state under the version-19 tag, then the segment size and the rescale flag as 0 or 1,
    // in the order readState expects.
    writeCommonState(outStream, "Grouper19");
    outStream << segmentSize_ << " " << (rescaleTBI_ ? 1 : 0) << " ";
}

void Grouper::readState(std::istream& inStream) {
    // Fields are read only from the versions that write them: the segment size from 18, the flag
    // from 19. Older texts keep the values already set.
    const int version = readCommonState(inStream, 19);
    if (version >= 18) {
        inStream >> segmentSize_;
        checkRead(inStream);
    }
    if (version >= 19) {
        UInt rescale = 2;
        inStream >> rescale;
        // Only 0 or 1 is a flag; any other value fails the stream.
        if (rescale > 1) inStream.setstate(std::ios::failbit);
        checkRead(inStream);
        rescaleTBI_ = rescale == 1;
    }
}

} // namespace hzm
