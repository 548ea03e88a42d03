// SpatialPooler: learns recurring input patterns (coincidences) in the concatenated outputs of a
// node's children and scores how well an input matches each stored coincidence.
//
// Modes: 0 dot, 1 product, 2 gaussian, 3 dot_maxD, 4 product_maxD. The tuple modes (0, 1, 3, 4)
// keep one winning input index per child in a SparseMatrix01 (its row map holds the counts);
// gaussian keeps copies of learned inputs in a Real SparseMatrix plus a count per row.
//
// Inputs are dense arrays of getInputWidth() values; outputs hold getNCoincidences() values.
// The pointer forms do not check lengths (the owner sizes its buffers once); the vector forms do.
//
// Owners (the Lyra1 node types) read and change the settings through the accessors below.
// Changing the mode between gaussian and a tuple mode, or changing the boundaries, is only
// possible while nothing has been learned: the store is rebuilt empty for the new shape.
#ifndef HZM_ALGORITHMS_SPATIALPOOLER_HPP
#define HZM_ALGORITHMS_SPATIALPOOLER_HPP

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/SparseMatrix01.hpp"

namespace hzm {

class SpatialPooler {
public:
    enum Mode { dot = 0, product = 1, gaussian = 2, dot_maxD = 3, product_maxD = 4 };
    static const UInt nModes = 5;

    typedef std::vector<std::pair<UInt, UInt>> CountPairs;

    SpatialPooler(const std::vector<UInt>& boundaries, UInt mode, Real sigma, Real maxDistance, bool prodModeScaling);
    // Reads a "SpatialPooler15" (or older "SpatialPooler") state text.
    explicit SpatialPooler(std::istream& state);
    ~SpatialPooler();

    SpatialPooler(const SpatialPooler&) = delete;
    SpatialPooler& operator=(const SpatialPooler&) = delete;

    // "0".."4" or the mode names; anything else throws std::invalid_argument.
    static UInt parseMode(const std::string& text);
    static bool isTupleMode(UInt mode) { return mode != gaussian; }

    // Learning and inference. x holds getInputWidth() values; y getNCoincidences() values.
    UInt learn(const Real* x);
    UInt learn(const std::vector<Real>& x);
    // What one learn changed, so that the call it is part of can take it back.
    struct LearnUndo {
        UInt winner = 0;
        bool added = false; // the learn stored a new coincidence
        bool learned = false;
    };
    // learn, keeping in undo what takes it back.
    UInt learn(const Real* x, LearnUndo& undo);
    // Takes back the learn that filled undo, while nothing else has changed the pooler since.
    void undoLearn(LearnUndo& undo) noexcept;
    void infer(const Real* x, Real* y, Real* blankScore);
    void infer(const std::vector<Real>& x, std::vector<Real>& y, Real* blankScore);
    void inferNoBlank(const Real* x, Real* y) { infer(x, y, nullptr); }
    Real blankScore(const Real* x) const;
    Real blankScore(const std::vector<Real>& x) const;

    UInt getNCoincidences() const;
    void getCoincidenceMatrix(std::ostream& out) const;
    CountPairs getCoincidenceCounts() const;
    void getCoincidenceVectorCounts(std::ostream& out) const;
    void resetCoincidenceCounts();
    void pruneCoincidences(UInt threshold, std::vector<UInt>& removed);

    Real getVariance() const;
    void setVariance(Real sigma);
    void setMaxD(Real maxDistance);

    void saveState(std::ostream& state) const;
    void readState(std::istream& state);

    // Settings, for the owning nodes.
    UInt getMode() const { return mode_; }
    // Refuses a change across the gaussian/tuple families once coincidences exist.
    void setMode(UInt mode);
    Real getMaxDistance() const { return maxDistance_; }
    Real getGaussianFactor() const { return gaussianFactor_; }
    bool getProdModeScaling() const { return prodModeScaling_; }
    void setProdModeScaling(bool on) { prodModeScaling_ = on; }
    const std::vector<UInt>& getBoundaries() const { return boundaries_; }
    // Refused once coincidences exist; the boundaries are validated like the constructor's.
    void setBoundaries(const std::vector<UInt>& boundaries);
    UInt getNChildren() const { return UInt(boundaries_.size()); }
    UInt getInputWidth() const { return boundaries_.empty() ? 0 : boundaries_.back(); }

    // Read-only views of the stores (null when the mode family does not use them).
    const hzm::SparseMatrix<Real>* getGaussianMatrix() const { return W_; }
    const hzm::SparseMatrix01* getTupleMatrix() const { return W01_; }
    const std::vector<UInt>& getGaussianCounts() const { return counts_; }

private:
    void buildStore();
    void freeStore();
    void buildWinnerTuple(const Real* x, UInt* tuple) const;
    UInt learnTuple(const Real* x);
    UInt learnGaussian(const Real* x);
    Real sumOfSquares(const Real* x) const;
    void squaredDistances(const Real* x, Real* d) const;
    Real squaredDistance(UInt row, const Real* x, Real xx) const;
    void checkWidth(size_t n, const char* where) const;

    UInt mode_;
    Real maxDistance_;
    Real gaussianFactor_;
    std::vector<UInt> boundaries_;
    hzm::SparseMatrix<Real>* W_;
    hzm::SparseMatrix01* W01_;
    std::vector<UInt> counts_;
    bool prodModeScaling_;
};

} // namespace hzm

#endif
