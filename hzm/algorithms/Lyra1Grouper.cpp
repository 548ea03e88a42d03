/*
 * Builds temporal groups over the coincidences' time adjacency matrix (TAM), either as stored or
 * summed with its transpose, by greedy neighbour growth, and keeps the settings that steer it in
 * range. Each group starts at the most frequent coincidence not yet grouped and grows
 * breadth-first through each member's strongest transitions until maxGroupSize_ is reached or
 * nothing new is found; overlapping mode then adds every member's top neighbours. group works on
 * local copies and hands them to the shared core through commitGroups only after the group limit
 * and the group matrix both succeed. Inference and the state text go through the shared
 * TemporalGroups core under the "Grouper17" tag.
 */
#include "hzm/algorithms/Lyra1Grouper.hpp"

#include <algorithm>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

namespace {

const char* const kFile = "Lyra1Grouper";

// The shared core's checks report under this file name with these per-site codes.
const TemporalGroupsSite kSite = {
    kFile,
    234,  // getTBIWeights
    249,  // getTBICellOutputs
    262,  // TBI sets / inference input
    1002, // saveState
    1062, // readState: bad stream
    1084, // wrong tag
    1114, // top neighbors
    1119, // max number of groups
    1124, // max group size
    1144, // history size
    1170, // number of groups
    1181, // group size
    1192, // member
    1246, // merge first
    1249, // merge second
    1066, // truncated text
    1205, // group matrix / TAM shape
    1150, // inline history state
    1247, // merge first equal to the row count
    1250, // merge second equal to the row count
};

// The largest UInt; every count setting must stay strictly below it.
const UInt kNoValue = std::numeric_limits<UInt>::max();

} // namespace

Lyra1Grouper::Lyra1Grouper(bool symmetricTime, UInt transitionMemory, UInt topNeighbors, UInt maxNGroups,
                           UInt maxGroupSize, bool overlappingGroups, Real largeGroupPenalty, UInt mode,
                           double modelComplexity)
    : TemporalGroups(kSite, mode, symmetricTime, topNeighbors, maxNGroups, maxGroupSize, overlappingGroups, true,
                     largeGroupPenalty) {
    tam_ = hzm::TAM(transitionMemory, 1, Real(modelComplexity), 0, 0, 0, false);
    HZM_CHECK(topNeighbors > 0, kFile, 64)
        << "Grouper::Grouper(<parameters>): "
        << "Invalid top neighbors: " << topNeighbors << " - Top neighbors should be > 0";
    HZM_CHECK(maxNGroups > 0, kFile, 69)
        << "Grouper::Grouper(<parameters>): "
        << "Invalid max number of groups: " << maxNGroups << " - Max number of groups should be > 0";
    HZM_CHECK(maxGroupSize > 0, kFile, 74)
        << "Grouper::Grouper(<parameters>): "
        << "Invalid max group size: " << maxGroupSize << " - Max group size should be > 0";
    // The reader refuses 4294967295 for these, so neither may a new grouper hold it.
    HZM_CHECK(topNeighbors < kNoValue, kFile, 65)
        << "Grouper::Grouper(<parameters>): "
        << "Invalid top neighbors: " << topNeighbors << " - Top neighbors should be < " << kNoValue;
    HZM_CHECK(maxNGroups < kNoValue, kFile, 70)
        << "Grouper::Grouper(<parameters>): "
        << "Invalid max number of groups: " << maxNGroups << " - Max number of groups should be < " << kNoValue;
    HZM_CHECK(maxGroupSize < kNoValue, kFile, 75)
        << "Grouper::Grouper(<parameters>): "
        << "Invalid max group size: " << maxGroupSize << " - Max group size should be < " << kNoValue;
}

// The base starts from fixed settings, and readState then loads the stream's state text as version
// 17.
Lyra1Grouper::Lyra1Grouper(std::istream& inStream) : TemporalGroups(kSite, 1, false, 1, 1, 9999, false, true, Real(0)) {
    readState(inStream);
}

Lyra1Grouper::~Lyra1Grouper() {}

// Digits and names map to the same modes, so "sumProp" and "1" both give 1; any other text, "3"
// included, throws std::invalid_argument.
UInt Lyra1Grouper::parseMode(const std::string& text) {
    if (text == "0") return 0;
    if (text == "1") return 1;
    if (text == "2") return 2;
    if (text == "maxProp") return 0;
    if (text == "sumProp") return 1;
    if (text == "tbi") return 2;
    throw std::invalid_argument("'" + text + "' is not a valid Grouper mode.");
}

// Zero is refused before the TAM is touched, so a failed call changes nothing.
void Lyra1Grouper::setTransitionMemory(UInt hms) {
    HZM_CHECK(hms > 0, kFile, 352)
        << "Grouper::setTransitionMemory: "
        << "Invalid transition memory size: " << hms << " - Expecting value > 0";
    tam_.setTransitionMemory(hms);
}

// Accepts values from 1 up to kNoValue - 1; a refused value leaves topNeighbors_ as it was.
void Lyra1Grouper::setTopNeighbors(UInt tn) {
    HZM_CHECK(tn > 0, kFile, 367)
        << "Grouper::setTopNeighbors: "
        << "Invalid top neighbors value: " << tn << " - Expecting value > 0";
    HZM_CHECK(tn < kNoValue, kFile, 368)
        << "Grouper::setTopNeighbors: "
        << "Invalid top neighbors value: " << tn << " - Expecting value < " << kNoValue;
    topNeighbors_ = tn;
}

void Lyra1Grouper::setMaxGroupSize(UInt mgs) {
    HZM_CHECK(mgs > 0, kFile, 382)
        << "Grouper::setMaxGroupSize: "
        << "Invalid max group size: " << mgs << " - Expecting value > 0";
    HZM_CHECK(mgs < kNoValue, kFile, 383)
        << "Grouper::setMaxGroupSize: "
        << "Invalid max group size: " << mgs << " - Expecting value < " << kNoValue;
    maxGroupSize_ = mgs;
}

// Compares only the groups already formed with the proposed limit; for example, 5 current groups
// against a limit of 4 fail.
void Lyra1Grouper::checkMaxNGroups(UInt maxNGroups, hzm::Serving serving) const {
    HZM_SERVES(serving, groups_.size() <= maxNGroups, kFile, 500)
        << "Grouper::setMaxNGroups(): "
        << "The current parameters generated " << groups_.size() << " groups, which exceeds the maximum of "
        << maxNGroups << " groups.";
}

void Lyra1Grouper::setMaxNGroups(UInt maxNGroups) {
    // The limit is stored only after the current groups fit it, so lowering it below
    // groups_.size() throws and keeps the old limit.
    checkMaxNGroups(maxNGroups, hzm::Serving::load);
    maxNGroups_ = maxNGroups;
}

// Returns at most topNeighbors_ states that row c of T moves to, skipping states marked in
// excluded. The order is by larger transition value, then larger count, then smaller index. For
// example, row entries 2:5, 7:5 and 4:9 with counts 3 for state 2 and 8 for state 7 sort to 4, 7,
// 2, and with topNeighbors_ 2 this returns {4, 7}.
std::vector<UInt>
Lyra1Grouper::topNeighborsOf(UInt c, const std::vector<char>* excluded, const CoincidenceCounts& countsByIndex,
                             const hzm::SparseMatrix<UInt>& T) const {
    std::vector<std::pair<UInt, UInt>> entries; // (state, transition value)
    // The TAM may have fewer rows than there are coincidences; a coincidence without a row has no
    // neighbours.
    if (c < T.nRows()) {
        const UInt n = T.nNonZerosOnRow(c);
        const UInt* cols = T.colsOfRow(c);
        const UInt* vals = T.valuesOfRow(c);
        entries.reserve(n);
        for (UInt k = 0; k < n; ++k)
            if (!excluded || !(*excluded)[cols[k]]) entries.push_back(std::make_pair(cols[k], vals[k]));
    }
    std::sort(entries.begin(), entries.end(),
              [&countsByIndex](const std::pair<UInt, UInt>& a, const std::pair<UInt, UInt>& b) {
                  if (a.second != b.second) return a.second > b.second;
                  // countsByIndex is indexed by state, so it must cover every column of T.
                  const UInt ca = countsByIndex[a.first].second;
                  const UInt cb = countsByIndex[b.first].second;
                  if (ca != cb) return ca > cb;
                  return a.first < b.first;
              });
    const size_t keep = std::min<size_t>(topNeighbors_, entries.size());
    std::vector<UInt> out(keep);
    for (size_t k = 0; k < keep; ++k)
        out[k] = entries[k].first;
    return out;
}

void Lyra1Grouper::group(const CoincidenceCounts& counts) {
    const UInt n = UInt(counts.size());

    // Every coincidence needs a TAM state and no state may lie beyond the coincidences.
    HZM_CHECK(tam_.nRows() <= n && tam_.nRows() == tam_.nCols(), kFile, 395)
        << "Grouper::group(): "
        << "The time adjacency matrix has " << tam_.nRows() << " x " << tam_.nCols() << " states for " << n
        << " coincidences";

    // Reorders the counts by coincidence index so that neighbour tie-breaks can find a state's
    // count directly. seen rejects a repeated or out-of-range index; for example, {(1,4),(1,2)}
    // fails on its second pair.
    CoincidenceCounts countsByIndex(n, std::make_pair(UInt(0), UInt(0)));
    std::vector<char> seen(n, 0);
    for (UInt i = 0; i < n; ++i) {
        const UInt idx = counts[i].first;
        HZM_CHECK(idx < n && !seen[idx], kFile, 399)
            << "Grouper::group(): "
            << "Invalid coincidence index: " << idx << " - Indices should be 0 to " << n << " - 1, each once";
        seen[idx] = 1;
        countsByIndex[idx] = counts[i];
    }

    hzm::SparseMatrix<UInt> symmetric(0, 0);
    const hzm::SparseMatrix<UInt>* T = &tam_;
    // Summing T with its transpose counts a transition in either direction: 3 transitions a→b and
    // 1 transition b→a give 4 both ways.
    if (symmetricTime_) {
        tam_.plusTransposeCopy(symmetric);
        T = &symmetric;
    }

    // Seeds are taken by highest count, with smaller indices first on ties; a seed that an earlier
    // group already took is skipped.
    CoincidenceCounts seeds(counts);
    std::stable_sort(seeds.begin(), seeds.end(), [](const std::pair<UInt, UInt>& a, const std::pair<UInt, UInt>& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });

    Groups newGroups;
    std::vector<char> grouped(n, 0);
    std::vector<UInt> frontier, next;
    for (UInt s = 0; s < n; ++s) {
        const UInt seed = seeds[s].first;
        if (grouped[seed]) continue;
        Group members;
        members.insert(seed);
        next.assign(1, seed);
        // Each round collects up to room new states from the top neighbours of the previous
        // round's additions. grouped excludes only earlier groups, so the current members are
        // filtered here. room cannot underflow, because additions stop once it is reached. For
        // example, with maxGroupSize_ 3 and seed 0 whose neighbours are 1, 2 and 5, the group
        // becomes {0,1,2}; the next round has room 0, adds nothing and stops.
        for (;;) {
            frontier.swap(next);
            next.clear();
            const UInt room = maxGroupSize_ - UInt(members.size());
            size_t f = 0;
            while (f < frontier.size() && next.size() < room) {
                const std::vector<UInt> neighbors = topNeighborsOf(frontier[f++], &grouped, countsByIndex, *T);
                for (size_t k = 0; k < neighbors.size() && next.size() < room; ++k) {
                    const UInt c = neighbors[k];
                    if (members.count(c) || std::find(next.begin(), next.end(), c) != next.end()) continue;
                    next.push_back(c);
                }
            }
            if (next.empty()) break;
            members.insert(next.begin(), next.end());
        }
        // Members are marked only once their group is complete, so growth inside one group is
        // never blocked by itself.
        for (Group::const_iterator m = members.begin(); m != members.end(); ++m)
            grouped[*m] = 1;
        newGroups.push_back(members);
    }

    // Neighbours are added here without the grouped filter or the size limit, so groups can share
    // states and exceed maxGroupSize_. extra is merged after each group's scan, so the states
    // added in this pass do not spread further.
    if (overlappingGroups_) {
        for (size_t g = 0; g < newGroups.size(); ++g) {
            Group extra;
            for (Group::const_iterator m = newGroups[g].begin(); m != newGroups[g].end(); ++m) {
                const std::vector<UInt> neighbors = topNeighborsOf(*m, nullptr, countsByIndex, *T);
                extra.insert(neighbors.begin(), neighbors.end());
            }
            newGroups[g].insert(extra.begin(), extra.end());
        }
    }

    // Keep the previous groups when these are too many: a node's output has room for
    // maxNGroups_ groups only. The check names the groups it judges, so they stand in for it.
    groups_.swap(newGroups);
    // On failure the swap restores both groups_ and newGroups before rethrowing. On success the
    // second swap also puts the old groups back, leaving groups_ unchanged until commitGroups.
    try {
        HZM_CHECK(groups_.size() <= maxNGroups_, kFile, 415)
            << "Grouper::group(): "
            << "The current parameters generated " << groups_.size() << " groups, which exceeds the maximum of "
            << maxNGroups_ << " groups.";
    } catch (...) {
        groups_.swap(newGroups);
        throw;
    }
    groups_.swap(newGroups);

    // Each coincidence's count becomes its weight, placed by coincidence index.
    std::vector<Real> weights(n, Real(0));
    for (UInt i = 0; i < n; ++i)
        weights[counts[i].first] = Real(counts[i].second);
    hzm::SparseMatrix<Real> matrix(0, 0);
    // Every coincidence gets a TAM state before the matrix is built over the states. Split
    // rows lose the new states again without allocating when the matrix cannot be built.
    const UInt states = tam_.nRows();
    // A TAM smaller than the coincidence count is grown to n × n. If buildGroupMatrix throws, the
    // TAM is shrunk back so the grouper keeps its old shape.
    if (states < n) {
        tam_.splitCompactRows();
        tam_.resize(n, n);
    }
    try {
        buildGroupMatrix(newGroups, weights, matrix);
    } catch (...) {
        if (states < n) tam_.resize(states, states);
        throw;
    }
    // Groups and matrix are installed together, only after both exist.
    commitGroups(newGroups, matrix);
}

// The shared core writes the state text under the "Grouper17" tag that readState expects.
void Lyra1Grouper::saveState(std::ostream& outStream) const {
    writeCommonState(outStream, "Grouper17");
}

void Lyra1Grouper::readState(std::istream& inStream) {
    readCommonState(inStream, 17);
}

} // namespace hzm
