// SparsePooler: the spatial pooler of SpatialPoolerNode. Its input masks cut the node's input
// into segments; each segment keeps its own prototypes (sparse rows of a Real SparseMatrix with
// the segment's length as columns). Prototypes are numbered globally, segment after segment.
//
//   learn(x)                       one segment per call, round robin; the turn passes on only
//                                  when a prototype was added
//   infer(xb, xe, yb, ye)          one value per prototype (gaussian, dot, product,
//                                  kthroot_product); never writes at or past ye
//   topDown(xb, xe, tb, te, z)     from per-prototype values back to xe - xb input values
//
// The masks must lie within the input that learn, infer and topDown receive (inputExtent());
// infer and topDown check it against their ranges, learn leaves it to its owner.
//
// State text "SparsePooler_1.7"; any other tag is read as the older layout without minProtoSum.
// A stored norm of 3.40282e38 or more is the maximum-norm selector (six digits cannot carry
// FLT_MAX itself).
#ifndef HZM_ALGORITHMS_SPARSEPOOLER_HPP
#define HZM_ALGORITHMS_SPARSEPOOLER_HPP

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "hzm/algorithms/SparsePoolerInputMasks.hpp"
#include "hzm/common/Random.hpp"
#include "hzm/common/Types.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/SparseMatrixKernels.hpp"

namespace hzm {

class SparsePooler {
public:
    typedef Real value_type;

    enum SparsificationMode { sparsifyNone = 0, sparsifyKWinners = 1, sparsifyThreshold = 2 };
    enum InferenceMode { inferGaussian = 0, inferDot = 1, inferProduct = 2, inferKthRootProduct = 3 };

    // The current state tag, built when the plug-in is loaded.
    static const std::string currentVersion;

    SparsePooler(const SparsePoolerInputMasks& masks, UInt doNormalization, Real norm, UInt sparsificationMode,
                 UInt inferenceMode, UInt kWinners, Real threshold, Real minAcceptDistance, Real minAcceptNorm,
                 Real minProtoSum, Real sigma);
    // seed 0 lets Random seed itself.
    SparsePooler(std::istream& state, UInt32 seed);
    ~SparsePooler();

    SparsePooler(const SparsePooler&) = delete;
    SparsePooler& operator=(const SparsePooler&) = delete;

    bool learn(const Real* x);
    // Refuses, as learn(x) does before it changes anything, an input it would store as a prototype
    // no later distance could be measured from: a segment, as learn takes it, that holds a value
    // that is not finite or whose norm overflows. Where the segment has prototypes and the distance
    // to them overflows too, that overflow is the answer, as in learn. Changes nothing the pooler
    // keeps.
    void checkLearnable(const Real* x);
    void infer(const Real* xBegin, const Real* xEnd, Real* yBegin, Real* yEnd);
    void topDown(const Real* xBegin, const Real* xEnd, const Real* tBegin, const Real* tEnd, Real* z);

    void saveState(std::ostream& out) const;
    void readState(std::istream& in);

    // Sparsifiers: they append to positions and values; positions are offsets from begin.
    static bool isZero(const Real* begin, const Real* end);
    static void toSparse(const Real* begin, const Real* end, std::vector<UInt>& positions, std::vector<Real>& values);
    static UInt thresholdSparsify(const Real* begin, const Real* end, std::vector<UInt>& positions,
                                  std::vector<Real>& values, Real threshold);
    // Blocks of blockSize elements from begin; a last, shorter block keeps min(k, its length).
    static void kWinnersPerBlock(UInt k, UInt blockSize, const Real* begin, const Real* end,
                                 std::vector<UInt>& positions, std::vector<Real>& values, Random& random);

    // Setters; each checks its value and changes nothing when the check fails.
    void setDoNormalization(UInt flag);
    void setNorm(Real lp);
    void setKWinners(UInt kWinners);
    void setThreshold(Real threshold);
    void setMinAcceptDistance(Real d);
    void setMinAcceptNorm(Real d);
    void setMinProtoSum(Real x);
    void setInferenceMode(UInt mode);
    void setSigma(Real s);
    void setSparsificationMode(UInt mode);

    static UInt parseSparsificationMode(const std::string& text);
    static UInt parseInferenceMode(const std::string& text);
    static const char* inferenceModeName(UInt mode);

    UInt getSegmentSize() const { return inputMasks_.getSegmentSize(); }
    const char* getInferenceModeName() const { return inferenceModeName(inferenceMode_); }
    UInt getNPrototypes() const;
    void getCoincidenceMatrix(std::ostream& out) const;

    bool getDoNormalization() const { return doNormalization_; }
    Real getNorm() const { return norm_; }
    UInt getSparsificationMode() const { return sparsificationMode_; }
    UInt getKWinners() const { return kWinners_; }
    Real getThreshold() const { return threshold_; }
    Real getMinAcceptDistance() const { return minAcceptDistance_; }
    Real getMinAcceptNorm() const { return minAcceptNorm_; }
    Real getMinProtoSum() const { return minProtoSum_; }
    UInt getInferenceMode() const { return inferenceMode_; }
    Real getSigma() const { return sigma_; }
    const SparsePoolerInputMasks& getInputMasks() const { return inputMasks_; }
    UInt getNextSegment() const { return nextSegment_; }
    const SparseMatrix<Real>& getPrototypes(UInt segment) const { return prototypes_[segment]; }

private:
    struct Blank {};
    SparsePooler(Blank, UInt32 seed);

    void swapState(SparsePooler& other);
    void readStateFields(std::istream& in);
    // The work buffers follow the masks; sized on first use, when the owner has checked
    // the masks against its input.
    void sizeBuffers();
    void checkInputCovers(size_t inputLength, const char* where) const;
    bool learnKthRoot(const Real* segment, UInt length, SparseMatrix<Real>& P);
    // Segment s of x into segmentInput_ as learn takes it, normalised; false when the norm test
    // refuses it.
    bool takeSegment(const Real* x, UInt s);
    // The distance learn measures from the segment to P, which must not overflow.
    Real checkedDistance(const Real* segment, const SparseMatrix<Real>& P);
    // Every value of the segment finite, and its norm too.
    bool measurable(const Real* segment, UInt length, Real& norm) const;
    void checkLearnable(const Real* segment, UInt length, UInt s) const;
    void inferSegment(UInt s, Real* out);

    bool doNormalization_;
    Real norm_;
    UInt sparsificationMode_;
    UInt kWinners_;
    Real threshold_;
    Real minAcceptDistance_;
    Real minAcceptNorm_;
    Real minProtoSum_;
    UInt inferenceMode_;
    Real sigma_;
    SparsePoolerInputMasks inputMasks_;
    UInt nextSegment_;
    std::vector<Real> segmentInput_;
    std::vector<SparseMatrix<Real>> prototypes_;
    Random random_;

    // Reused per call: candidate row, dense candidate, per-prototype values, top-down sums, the
    // distance kernels' work rows.
    std::vector<UInt> candidateCols_;
    std::vector<Real> candidateValues_;
    std::vector<Real> dense_;
    std::vector<Real> rowValues_;
    std::vector<Real> average_;
    std::vector<Real> winners_;
    std::vector<Real> sums_;
    std::vector<Real> supports_;
    KernelWorkspace kernelWork_;
};

} // namespace hzm

#endif
